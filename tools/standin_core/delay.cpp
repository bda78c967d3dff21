#include "standin_core/delay.h"

namespace velquora::standin {

base::Result<HTTPURL> ParseHTTPURL(std::string_view url) {
  if (!url.starts_with("http://")) return base::Fail(base::Errorf("unsupported test URL {}", url));
  std::string_view rest = url.substr(7);
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  HTTPURL u;
  if (slash != std::string_view::npos) {
    u.path = std::string(rest.substr(slash));
    if (u.path.front() == '?') u.path = "/" + u.path;
  }
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return base::Fail(base::Errorf("invalid test URL {}", url));
  bool has_port = authority.starts_with("[") ? authority.find("]:") != std::string_view::npos
                                             : authority.find(':') != std::string_view::npos;
  if (has_port) {
    auto hp = SplitHostPort(authority);
    if (!hp || hp->second == 0) return base::Fail(base::Errorf("invalid test URL {}", url));
    u.host = hp->first;
    u.port = hp->second;
  } else {
    u.host = std::string(authority);
    if (u.host.starts_with("[") && u.host.ends_with("]")) u.host = u.host.substr(1, u.host.size() - 2);
  }
  if (u.host.empty()) return base::Fail(base::Errorf("invalid test URL {}", url));
  return u;
}

base::Result<int> MeasureDelay(const Outbound& out, const HTTPURL& url, std::chrono::milliseconds timeout,
                               const Waker* waker) {
  auto start = SteadyClock::now();
  IOCtl ctl{waker, start + timeout};
  auto s = DialVia(out, url.host, url.port, ctl);
  if (!s) return base::Fail(s.error());
  std::string host_header = url.port == 80 ? url.host : JoinHostPort(url.host, url.port);
  if (host_header.find(':') != std::string::npos && url.port == 80) host_header = "[" + url.host + "]";
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: standin-core\r\nConnection: close\r\n\r\n", url.path, host_header);
  if (auto st = WriteAll(*s, req, ctl); !st) return base::Fail(st.error());
  // The first line is enough: any HTTP answer proves the path works.
  std::string line;
  char c;
  while (!line.ends_with("\r\n")) {
    auto got = ReadSome(*s, &c, 1, ctl);
    if (!got) return base::Fail(got.error());
    if (*got == 0 || line.size() > 1024) break;
    line.push_back(c);
  }
  if (!line.starts_with("HTTP/1.")) return base::Fail(base::Error("test URL gave no HTTP answer"));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
  return static_cast<int>(std::max<long long>(1, ms));
}

}  // namespace velquora::standin
