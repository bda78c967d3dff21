#include "platform/elevation.h"

namespace velquora::platform {

const base::Error& ElevationCancelled() {
  static const base::Error e = base::Error::Sentinel("elevation cancelled by the user");
  return e;
}

const base::Error& ElevationNoHandle() {
  static const base::Error e = base::Error::Sentinel("elevated launch returned no process handle");
  return e;
}

std::string JoinWindowsArgs(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    const std::string& a = args[i];
    bool quote = a.empty() || a.find_first_of(" \t\"") != std::string::npos;
    if (!quote) {
      out += a;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(backslashes * 2 + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
  }
  return out;
}

}  // namespace velquora::platform
