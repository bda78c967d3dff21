#include "net/redact.h"

#include <gtest/gtest.h>

namespace velquora::net {
namespace {

TEST(RedactURL, HidesTokensAndUserInfoKeepsWhereItWent) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/api/v1/client/subscribe?token=Zq81xK0p", "/api/v1/client/subscribe?token=<凭据>"},
      {"https://panel.example.com/api/v1/client/subscribe?token=Zq81xK0p&flag=meta",
       "https://panel.example.com/api/v1/client/subscribe?token=<凭据>&flag=meta"},
      {"https://h.example.com/x?access_token=a;api_key=b&auth_data=c&page=2",
       "https://h.example.com/x?access_token=<凭据>;api_key=<凭据>&auth_data=<凭据>&page=2"},
      // A value that looks generated goes whatever its name; so does a path
      // segment of that shape.
      {"https://h.example.com/s/0f9e8d7c6b5a49382716?x=Tk9xAbCdEf012345",
       "https://h.example.com/s/<凭据>?x=<凭据>"},
      {"socks5://relayuser:relaypass@203.0.113.7:1080", "socks5://<凭据>@203.0.113.7:1080"},
      // Unparsable texts are redacted all the same.
      {"htt ps://bad url?token=abc def", "htt ps://bad url?token=<凭据>"},
      {"::bad?token=Zq81", "::bad?token=<凭据>"},
      // Ordinary URLs stay as they are.
      {"https://panel.example.com:8443/api/v1/user/info?page=2#top",
       "https://panel.example.com:8443/api/v1/user/info?page=2#top"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace velquora::net
