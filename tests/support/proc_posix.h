// Reading other processes from /proc, for tests that check which processes
// exist and who started them. Linux only.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace velquora::testing {

// The fields of /proc/<pid>/stat after the command name (which may hold
// blanks and parentheses), from the process state on; empty when the
// process is gone.
inline std::string StatAfterName(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return "";
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  return stat.substr(close + 2);
}

// The parent's process ID; -1 when the process is gone.
inline int ParentOf(int pid) {
  std::istringstream rest(StatAfterName(pid));
  char state = 0;
  int ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// A process counts as gone once it is a zombie or has disappeared.
inline bool Alive(int pid) {
  std::string rest = StatAfterName(pid);
  return !rest.empty() && rest[0] != 'Z' && rest[0] != 'X';
}

// The NUL-separated command line; empty when the process is gone. It may
// vanish while its file is being read, and the stream buffer reports that
// read error by throwing, so the text goes through rdbuf.
inline std::string CmdLine(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<int> AllProcesses() {
  std::vector<int> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

inline std::vector<int> ChildrenOf(int pid) {
  std::vector<int> out;
  for (int p : AllProcesses()) {
    if (ParentOf(p) == pid) out.push_back(p);
  }
  return out;
}

}  // namespace velquora::testing
