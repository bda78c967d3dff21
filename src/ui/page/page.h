// The user interface document: one HTML text with its style sheet and script
// inline and no external resource, loaded into the main window as a string.
#pragma once

#include <string_view>

namespace velquora::ui {

// The whole page, UTF-8. Lives as long as the program.
std::string_view PageHTML();

}  // namespace velquora::ui
