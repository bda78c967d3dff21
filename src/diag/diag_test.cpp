/*
 * Builds reports from fixed Sources under a ManualClock and compares the text, so an expected
 * value can be written out in full. FullSource wraps FullState and adds log lines and proxy
 * settings whose hosts, addresses and credentials must come out as placeholders; other tests start
 * from an empty Source and set only the functions they examine. EnvScope pins the time zone or the
 * home folder and has to be alive before Build, Export or DefaultDir runs. The Export tests write
 * into temporary folders and check name, content, access and failure text.
 */
#include "diag/diag.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "support/temp_dir.h"

namespace velquora::diag {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Sets one environment variable for a test and restores it after.
class EnvScope {
 public:
  // Saves the old value before setting the new one. The copy into old_ matters because the pointer
  // from getenv may become invalid once the variable changes.
  EnvScope(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    Set(value);
  }
  // A null pointer makes Set remove the variable, so one that was unset before the test is unset
  // again rather than left empty.
  ~EnvScope() { Set(had_ ? old_.c_str() : nullptr); }

 private:
  void Set(const char* value) {
#ifdef _WIN32
    // An empty value makes _putenv_s delete the variable, which is how null is carried out here.
    _putenv_s(name_.c_str(), value ? value : "");
    // The C runtime caches the zone, so a changed TZ takes effect for local times only after this
    // call. The destructor goes through here too and so restores the cached zone.
    if (name_ == "TZ") _tzset();
#else
    if (value) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
    if (name_ == "TZ") tzset();
#endif
  }
  std::string name_;
  // Tells an unset variable from one set to an empty string, which old_ alone cannot.
  bool had_ = false;
  std::string old_;
};

// 2026-12-15 12:01:02 in UTC+8.
constexpr int64_t kNow = 1'797'307'262;

base::TimePoint At(int64_t secs) { return base::TimePoint(std::chrono::seconds(secs)); }

// Fills the optional parts so that their lines appear. The same node host stands in the session
// and twice in the group, which shows that a repeated value keeps its placeholder number.
app::State FullState() {
  app::State st;
  st.Phase = app::Phase::Ready;
  st.Conn = app::ConnState::Connected;
  st.RemoteDNS = true;
  st.RemoteDNSReady = true;
  st.RemoteDNSRelay = "203.0.113.7:1080";
  st.RemoteDNSDelayMs = 42;
  st.ConnError = "连接 panel.example.com 超时";
  st.ExitIP = "203.0.113.9";
  // 2500 proxied bytes at rate 1.5 give the 3750 billed bytes.
  st.Session = std::make_shared<app::SessionView>(app::SessionView{
      .StartedAt = kNow - 60, .UploadBytes = 1000, .DownloadBytes = 2000, .ProxiedBytes = 2500,
      .BilledBytes = 3750, .NodeName = "香港 hk1.nodes.example.net", .Rate = 1.5});
  st.PendingOrder = std::make_shared<app::PendingOrderView>(app::PendingOrderView{
      .TradeNo = "2026121512000001", .PlanName = "标准版", .CycleLabel = "月付",
      .CreatedAt = kNow - 3600});
  st.Account = std::make_shared<app::AccountView>(app::AccountView{
      .Email = "demo@example.com", .BalanceCents = 1250, .Banned = false, .HasPlan = true});
  // ExpiredAt is 30 days after kNow, printed as 2027-01-14 12:01:02. FetchedAt 0 stands for no
  // time and prints as the "none" text, not as 1970.
  st.Subscription = std::make_shared<app::SubscriptionView>(app::SubscriptionView{
      .PlanName = "标准版", .UploadBytes = 1, .DownloadBytes = 2, .TotalBytes = 107374182400,
      .ExpiredAt = kNow + 30 * 86400, .FetchedAt = 0});
  // A delay of 0 means no measurement and prints as "--", whether the node is usable or not.
  st.Group = std::make_shared<app::GroupView>(app::GroupView{
      .Name = "节点选择",
      .Now = "香港 hk1.nodes.example.net",
      .Nodes = {{"自动选择", "URLTest", 0, true},
                {"香港 hk1.nodes.example.net", "Shadowsocks", 87, true},
                {"jp.nodes.example.net", "Trojan", 0, false}}});
  return st;
}

Source FullSource() {
  Source src;
  src.State = [] { return FullState(); };
  // The token is replaced before the address is read, and the path stops at the "<" of that
  // placeholder. The second line therefore ends in a path placeholder followed by a credential
  // placeholder.
  src.AppLog = [] {
    return std::vector<std::string>{
        "2026-12-15 12:00:00 INFO 登录成功 email=demo@example.com host=panel.example.com",
        "2026-12-15 12:00:01 INFO 获取订阅 url=https://panel.example.com/api/v1/client/"
        "subscribe?token=abc123def"};
  };
  // The loopback address and both ports stay readable; only the two host names are replaced.
  src.CoreLog = [] {
    return std::vector<std::string>{
        R"(level=info msg="[TCP] 127.0.0.1:50000 --> www.google.com:443 using 香港 hk1.nodes.example.net")"};
  };
  src.ProxySettings = []() -> base::Result<sysproxy::Settings> {
    return sysproxy::Settings{.Enabled = true, .Server = "127.0.0.1:7890",
                              .Override = "localhost;127.*;*.corp.example.com"};
  };
  return src;
}

// The build-dependent header lines, as this executable writes them.
std::string RuntimeLine(const std::string& report) {
  size_t at = report.find("运行时     : C++ ");
  // The marker makes the whole-text comparison fail when the line is absent, since the report has
  // no such text in that place.
  if (at == std::string::npos) return "(missing)";
  return report.substr(at, report.find('\n', at) - at);
}

TEST(Report, WholeReportFromAFixedSource) {
  // POSIX zone strings count hours west of Greenwich as positive, so "CST-8" is UTC+8.
  EnvScope zone("TZ", "CST-8");
  base::ManualClock clock(At(kNow));
  std::string got = Build(FullSource(), clock);
#ifdef _WIN32
  const std::string os = "windows/amd64";
#else
  const std::string os = "linux/amd64";
#endif
  const std::string dashes(60, '-');
  // Placeholders are numbered by first appearance: the node is host 1 because the exit line
  // precedes the connection error with host 2. Node names are padded after replacement and by
  // characters, not bytes: 4+21, 8+17 and 5+20 all put the type at column 25.
  std::string want = std::string() +
R"(Velquora Windows 客户端 · 诊断日志
============================================================

生成时间   : 2026-12-15 12:01:02 +0800
客户端版本 : )" + std::string(buildinfo::kVersion) + R"(
系统       : )" + os + "\n" + RuntimeLine(got) + R"(

本文件已脱敏：域名、令牌、邮箱、公网 IP 已替换为占位符。
同一个占位符编号代表同一个值，可据此判断前后是否指向同一处。

)" + dashes + R"(
当前状态
)" + dashes + R"(
阶段       : ready
连接状态   : connected
接管方式   : proxy
分流方式   : rule
远程 DNS    : 开启（中转 <IP1>:1080，上次测试 42 ms）
账号状态   : 正常
本次用量   : 上行 1000 / 下行 2000 字节，其中走节点 2500，按倍率计入约 3750
当前出口   : 香港 <域名1>（倍率 1.5）
待支付订单 : 2026121512000001（标准版 月付，下单于 2026-12-15 11:01:02）
连接错误   : 连接 <域名2> 超时
出口 IP    : <IP2>
账户       : <邮箱> / 余额 1250 分 / 有套餐=true / 封禁=false
套餐       : 标准版
流量       : 上行 1 / 下行 2 / 总量 107374182400 字节
到期       : 2027-01-14 12:01:02
配置获取于 : （无）
策略组     : 节点选择（当前 香港 <域名1>，共 3 个节点）
  自动选择)" + std::string(21, ' ') + R"(URLTest    --       可用=true
  香港 <域名1>)" + std::string(17, ' ') + R"(Shadowsocks 87 ms    可用=true
  <域名3>)" + std::string(20, ' ') + R"(Trojan     --       可用=false

)" + dashes + R"(
系统代理
)" + dashes + R"(
已启用     : true
代理地址   : 127.0.0.1:7890
绕过列表   : localhost;127.*;*.<域名4>

)" + dashes + R"(
应用日志
)" + dashes + R"(
2026-12-15 12:00:00 INFO 登录成功 email=<邮箱> host=<域名2>
2026-12-15 12:00:01 INFO 获取订阅 url=https://<域名2>/<路径><凭据>

)" + dashes + R"(
内核日志
)" + dashes + R"(
level=info msg="[TCP] 127.0.0.1:50000 --> <域名5>:443 using 香港 <域名1>"

)" + dashes + R"(
脱敏统计
)" + dashes + R"(
IP: 2 个不同的值被替换
域名: 5 个不同的值被替换
)";
  EXPECT_EQ(got, want);
  // EXPECT_EQ does not stop the test, so a leaked value is still named here when the layout
  // differs. "203.0.113" covers both the relay and the exit address.
  for (std::string secret : {"demo@example.com", "panel.example.com", "abc123def", "203.0.113",
                             "nodes.example.net"})
    EXPECT_THAT(got, Not(HasSubstr(secret)));
}

TEST(Report, MissingDataIsSaidSo) {
  base::ManualClock clock(At(kNow));
  std::string got = Build(Source{}, clock);
  // The log entries include heading and rule, because the "none" text alone could match another
  // section.
  for (const std::string& line : std::vector<std::string>{"远程 DNS    : 未配置\n", "出口 IP    : （未获取到）\n", "账户       : （未加载）\n",
        "订阅       : （未加载）\n", "策略组     : （内核未运行或读不到）\n", "读取失败: ",
        "应用日志\n" + std::string(60, '-') + "\n（无）\n", "内核日志\n" + std::string(60, '-') + "\n（无）\n"})
    EXPECT_THAT(got, HasSubstr(line));
  // Without a session or a pending order their lines are left out, unlike the parts above that say
  // their data is missing.
  EXPECT_THAT(got, Not(HasSubstr("本次用量")));
  EXPECT_THAT(got, Not(HasSubstr("待支付订单")));
  EXPECT_TRUE(got.ends_with("本次没有需要脱敏的内容。\n")) << got;
}

TEST(Report, StateVariantsAndProxyFailures) {
  base::ManualClock clock(At(kNow));
  app::State st;
  // A relay that is ready while remote DNS is off gives a third wording, beside "on" and "not
  // configured".
  st.RemoteDNSReady = true;
  st.Access = app::Access::Expired;
  st.Progress = "正在连接 panel.example.com";
  st.Error = "登录失败 demo@example.com";
  st.Degraded = "备用主机 b.example.com";
  st.Session = std::make_shared<app::SessionView>(app::SessionView{.Rate = 1});
  Source src;
  src.State = [st] { return st; };
  src.AppLog = [] { return std::vector<std::string>{"user a@b.co password=secret1"}; };
  // The error text comes from outside too, so its host must be replaced. It is the third distinct
  // host after those in Progress and Degraded.
  src.ProxySettings = []() -> base::Result<sysproxy::Settings> {
    return base::Fail(base::Error("sysproxy: 读取失败 proxy.example.com"));
  };
  std::string got = Build(src, clock);
  for (const std::string& line : std::vector<std::string>{"远程 DNS    : 关闭（有可用中转）\n", "账号状态   : expired\n",
                           "本次用量   : 上行 0 / 下行 0 字节，其中走节点 0，按倍率计入约 0\n",
                           "进度       : 正在连接 <域名1>\n", "错误       : 登录失败 <邮箱>\n",
                           "降级       : 备用主机 <域名2>\n",
                           "读取失败: sysproxy: 读取失败 <域名3>\n\n",
                           "user <邮箱> password=<凭据>\n", "域名: 3 个不同的值被替换\n"})
    EXPECT_THAT(got, HasSubstr(line));
  // A session without a node has no exit line.
  EXPECT_THAT(got, Not(HasSubstr("当前出口")));

  // Only e-mail addresses and credentials: nothing is counted.
  src.State = nullptr;
  src.ProxySettings = nullptr;
  // The three hosts of the first report no longer count, so numbering and totals start afresh with
  // each Build.
  got = Build(src, clock);
  EXPECT_TRUE(got.ends_with("本次没有需要脱敏的内容。\n")) << got;
}

// The logs go in as the rings hold them: a value the log broke onto its
// next line and the user's home folder (the login name) stay out too.
TEST(Report, LogsAreSanitizedAcrossTheirLinesAndWithoutTheHomeFolder) {
  base::ManualClock clock(At(kNow));
  testing::TempDir home;
#ifdef _WIN32
  EnvScope env("USERPROFILE", home.str().c_str());
#else
  EnvScope env("HOME", home.str().c_str());
#endif
  Source src;
  src.AppLog = [&] {
    // The key ends its line, so the value is looked for past one line break and its blanks. Break
    // and indent stay, and only the value is replaced.
    return std::vector<std::string>{"relay password:", "  Hunter2xyz", "data_dir=" + home.str() + "/Velquora"};
  };
  // The quoted value runs over the break to its closing quote. One placeholder replaces both
  // halves and the break is put back after it, so the two entries remain two lines.
  src.CoreLog = [] { return std::vector<std::string>{R"({"token": "Zq81)", R"(xK0p"})"}; };
  std::string got = Build(src, clock);
  EXPECT_THAT(got, HasSubstr("relay password:\n  <凭据>\ndata_dir=~/Velquora\n"));
  EXPECT_THAT(got, HasSubstr("{\"token\": \"<凭据>\n\"}\n"));
  for (const std::string& secret : {std::string("Hunter2xyz"), std::string("xK0p"), home.str()})
    EXPECT_THAT(got, Not(HasSubstr(secret)));
}

TEST(Report, LongBypassListIsCutThenSanitized) {
  base::ManualClock clock(At(kNow));
  // 198 ASCII bytes, then a three-byte character across the 200-byte cut.
  std::string bypass = "corp.example.com;" + std::string(181, 'q') + "主机;rest";
  Source src;
  src.ProxySettings = [bypass]() -> base::Result<sysproxy::Settings> {
    return sysproxy::Settings{.Override = bypass};
  };
  std::string got = Build(src, clock);
  // The cut drops back from 200 to 198 bytes to avoid splitting the character. It must count the
  // raw text: sanitized first, the list would be 202 bytes and the two Chinese characters would
  // survive. The run of q stays because a long letter run without a digit is not taken for a
  // token.
  EXPECT_THAT(got, HasSubstr("绕过列表   : <域名1>;" + std::string(181, 'q') + "…\n"));
}

TEST(Export, WritesTheReportUnderItsDatedNameWithOwnerOnlyAccess) {
  EnvScope zone("TZ", "CST-8");
  testing::TempDir dir;
  base::ManualClock clock(At(kNow));
  auto path = Export(FullSource(), dir.str(), clock);
  // Stops here on failure, since the lines below dereference path.
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(std::filesystem::path(*path).filename().string(), "velquora-diag-20261215-120102.txt");
  EXPECT_EQ(std::filesystem::path(*path).parent_path(), dir.path());
  // The manual clock stands still, so a second Build gives the same generation time and identical
  // text.
  EXPECT_EQ(testing::ReadFileOrEmpty(*path), Build(FullSource(), clock));
#ifndef _WIN32
  auto perms = std::filesystem::status(*path).permissions();
  // The mask leaves the nine read, write and execute bits, which must equal 0600.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
  // Nothing else is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(Export, AFailedWriteSaysSo) {
  testing::TempDir dir;
  base::ManualClock clock(At(kNow));
  // A file where the folder should be: nothing can be created under it.
  testing::WriteFileRaw(dir / "blocker", "x");
  auto path = Export(FullSource(), (dir / "blocker").string(), clock);
  ASSERT_FALSE(path);
  EXPECT_TRUE(path.error().text().starts_with("diag: 写入诊断日志失败: ")) << path.error().text();
  // The message must go on after the prefix, so the cause is not lost.
  EXPECT_GT(path.error().text().size(), std::string("diag: 写入诊断日志失败: ").size());
}

TEST(Export, DefaultDirIsTheDesktopWhenItIsAFolder) {
  testing::TempDir home;
#ifdef _WIN32
  EnvScope env("USERPROFILE", home.str().c_str());
#else
  EnvScope env("HOME", home.str().c_str());
#endif
  const std::string logs = (home / "logs").string();
  // Neither folder exists yet: the fallback is returned as given, without being created or
  // checked.
  EXPECT_EQ(DefaultDir(logs), logs);
  testing::WriteFileRaw(home / "Desktop", "a file, not a folder");
  EXPECT_EQ(DefaultDir(logs), logs);
  // The file has to go first, as create_directory cannot make a folder where a file of that name
  // stands.
  std::filesystem::remove(home / "Desktop");
  std::filesystem::create_directory(home / "Desktop");
  // Compared as paths, so a different separator on Windows does not matter.
  EXPECT_EQ(std::filesystem::path(DefaultDir(logs)), home / "Desktop");
}

}  // namespace
}  // namespace velquora::diag
