#include "main/fatal.h"

#include <cstdio>
#include <cstdlib>

#include "logging/logging.h"
#if VQ_HAVE_UI
#include "ui/services.h"
#endif

namespace velquora::main {

std::string FatalText(std::string_view message, const base::Error& cause) {
  return std::string(message) + "\n\n" + cause.text();
}

int ReportFatal(std::ostream& err, std::string_view message, const base::Error& cause) {
  logging::Default().Error(message, {{"err", cause}});
  std::string text = FatalText(message, cause);
  err << text << "\n";
  err.flush();
#if VQ_HAVE_UI
  ui::MessageBox("Velquora", text);
#endif
  return 1;
}

void FatalBox(std::ostream& err, std::string_view message, const base::Error& cause) {
  ReportFatal(err, message, cause);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace velquora::main
