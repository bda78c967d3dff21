// Which code points the log line writer may emit unescaped.
#pragma once

namespace velquora::logging {

// True for letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace velquora::logging
