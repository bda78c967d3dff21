#include "ui/services.h"

namespace velquora::ui {

bool IsWebAddress(std::string_view address) {
  return address.starts_with("http://") || address.starts_with("https://");
}

}  // namespace velquora::ui
