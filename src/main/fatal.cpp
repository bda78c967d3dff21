/*
 * Reports a start-up failure through the log, the given stream and then either the hook's file or
 * the error box. ReportFatal does this and returns 1; FatalBox adds the immediate exit.
 */
#include "main/fatal.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/utf8_path.h"
#include "buildinfo/buildinfo.h"
#include "logging/logging.h"
#if VQ_HAVE_UI
#include "ui/services.h"
#endif

namespace velquora::main {

namespace {

constexpr char kCaption[] = "Velquora";

// The test hook of fatal.h: true when the box went to the file instead.
bool WroteBoxToFile(std::string_view text) {
  if (buildinfo::kDeployment) return false;
  const char* path = std::getenv("VELQUORA_MESSAGEBOX_FILE");
  if (path == nullptr || *path == '\0') return false;
  std::ofstream f(base::UTF8Path(path), std::ios::app | std::ios::binary);
  f << kCaption << "\n" << text << "\n";
  return true;
}

}  // namespace

std::string FatalText(std::string_view message, const base::Error& cause) {
  return std::string(message) + "\n\n" + cause.text();
}

int ReportFatal(std::ostream& err, std::string_view message, const base::Error& cause) {
  logging::Default().Error(message, {{"err", cause}});
  std::string text = FatalText(message, cause);
  err << text << "\n";
  err.flush();
  // The file replaces the box, which would block a test with nobody to close it.
  if (WroteBoxToFile(text)) return 1;
#if VQ_HAVE_UI
  ui::MessageBox(kCaption, text);
#endif
  return 1;
}

void FatalBox(std::ostream& err, std::string_view message, const base::Error& cause) {
  ReportFatal(err, message, cause);
  // _Exit runs no destructors or atexit handlers and may leave C streams unflushed, so they are
  // flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace velquora::main
