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

// Whether process pid itself holds a TCP socket listening on port (IPv4 or
// IPv6, any address): a port that merely accepts connections may be held by
// some other program that took it after it was picked. Reads this network
// namespace's tables, which are the child's as well.
inline bool ListensOn(int pid, int port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec) continue;
    for (const auto& i : inodes) {
      if (target.string() == i) return true;
    }
  }
  return false;
}

}  // namespace velquora::testing
