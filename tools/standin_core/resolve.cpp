// Name lookups for the stand-in's dialer, only reached with the loopback
// guard lifted. getaddrinfo is the same call on both systems; Winsock must
// have been started, which opening the listeners has done long before.
#include "standin_core/sock.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>

namespace velquora::standin {

base::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(base::Errorf("no such host (code {})", rc));
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST] = {0};
    if (getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
      continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Fail(base::Error("no address"));
  return out;
}

}  // namespace velquora::standin
