// The processes of a benchmark: this process and its descendants (WebKit's
// web and network processes), their CPU ticks and resident memory, read
// from /proc. Resident memory is also split: the anonymous part is what the
// process allocated itself (heaps, stacks, the script engine's heap); the rest
// is pages of files it maps (program, libraries, fonts), which the kernel maps
// in blocks around each page touched and which stay shared with the page cache.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace velquora {

struct Proc {
  int pid = 0;
  int ppid = 0;
  std::string comm;
  long long ticks = 0;  // user + system
  long long rss_kb = 0;
  long long anon_kb = 0;  // RssAnon: the process's own allocations
};

inline std::map<int, Proc> ReadProcs() {
  std::map<int, Proc> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    Proc p;
    p.pid = pid;
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
      if (i == 4) p.ppid = std::stoi(field);
      if (i == 14) utime = std::stoll(field);
      if (i == 15) {
        stime = std::stoll(field);
        break;
      }
    }
    p.ticks = utime + stime;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
      if (line.starts_with("VmRSS:")) p.rss_kb = std::stoll(line.substr(6));
      if (line.starts_with("RssAnon:")) p.anon_kb = std::stoll(line.substr(8));
    }
    out[pid] = p;
  }
  closedir(d);
  return out;
}

// This process and its descendants, grouped as ui / web / network / other.
inline std::map<std::string, Proc> Ours(int self = getpid()) {
  auto all = ReadProcs();
  std::map<std::string, Proc> groups;
  for (const auto& [pid, p] : all) {
    int up = pid;
    bool mine = false;
    for (int hops = 0; hops < 16 && up > 1; ++hops) {
      if (up == self) {
        mine = true;
        break;
      }
      auto it = all.find(up);
      if (it == all.end()) break;
      up = it->second.ppid;
    }
    if (!mine) continue;
    std::string group = pid == self                         ? "ui"
                        : p.comm.find("WebKitWebProc") != std::string::npos ? "web"
                        : p.comm.find("WebKitNetwork") != std::string::npos ? "network"
                                                                          : "other";
    Proc& g = groups[group];
    g.ticks += p.ticks;
    g.rss_kb += p.rss_kb;
    g.anon_kb += p.anon_kb;
  }
  return groups;
}

}  // namespace velquora
