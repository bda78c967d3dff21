#include "platform/proxy_settings.h"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <gio/gio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace velquora::platform {
namespace {

using ::testing::HasSubstr;

// The in-process tests use GLib's memory backend; a child started by a test
// brings its own backend in the environment, which this does not override.
const bool kMemoryBackend = [] {
  setenv("GSETTINGS_BACKEND", "memory", 0);
  return true;
}();

constexpr char kBypass[] =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";

TEST(GSettingsProxyStore, WriteThenReadReturnsTheSameValues) {
  auto store = NewSystemProxySettingsStore();
  const ProxySettings cases[] = {
      {true, "127.0.0.1:7890", kBypass},
      {false, "", ""},
      {false, "proxy.corp.example:3128", "localhost;*.corp.example"},
      {true, "http=10.0.0.1:80;https=10.0.0.2:443", "a;;b"},
      {true, "[::1]:8080", "::1"},
      {false, "http=:8080;https=", "localhost;127.0.0.0/8;::1"},
  };
  for (const auto& want : cases) {
    SCOPED_TRACE(want.Server);
    ASSERT_TRUE(store->Write(want).has_value());
    auto got = store->Read();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ((ProxySettings{got->Enabled, got->Server, got->Override}), want);
    EXPECT_EQ(got->Mode, want.Enabled ? "manual" : "none");
  }
}

TEST(GSettingsProxyStore, DesktopDefaultsSurviveARoundTrip) {
  // Whatever the desktop holds must come back exactly after the manager
  // restores it, including an empty host that still carries a port.
  auto store = NewSystemProxySettingsStore();
  auto before = store->Read();
  ASSERT_TRUE(before.has_value());
  ASSERT_TRUE(store->Write({true, "127.0.0.1:7890", kBypass}).has_value());
  ASSERT_TRUE(store->Write(*before).has_value());
  EXPECT_EQ(store->Read().value(), *before);
}

// The desktop's own state, set and read in GSettings terms behind the store.
struct Desktop {
  std::string mode;
  std::string url;
  std::string http_host;
  int http_port = 0;
  std::vector<std::string> ignore;
  bool operator==(const Desktop&) const = default;
};

std::string Str(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v;
  g_free(v);
  return out;
}

Desktop ReadDesktop() {
  GSettings* root = g_settings_new(kProxySchema);
  GSettings* http = g_settings_get_child(root, "http");
  Desktop d{Str(root, "mode"), Str(root, "autoconfig-url"), Str(http, "host"),
            g_settings_get_int(http, "port"), {}};
  gchar** hosts = g_settings_get_strv(root, "ignore-hosts");
  for (gchar** p = hosts; *p; ++p) d.ignore.emplace_back(*p);
  g_strfreev(hosts);
  g_object_unref(http);
  g_object_unref(root);
  return d;
}

void SetDesktop(const Desktop& d) {
  GSettings* root = g_settings_new(kProxySchema);
  GSettings* http = g_settings_get_child(root, "http");
  GSettings* https = g_settings_get_child(root, "https");
  ASSERT_TRUE(g_settings_set_string(root, "mode", d.mode.c_str()));
  ASSERT_TRUE(g_settings_set_string(root, "autoconfig-url", d.url.c_str()));
  for (GSettings* child : {http, https}) {
    ASSERT_TRUE(g_settings_set_string(child, "host", d.http_host.c_str()));
    ASSERT_TRUE(g_settings_set_int(child, "port", d.http_port));
  }
  std::vector<const char*> strv;
  for (const auto& h : d.ignore) strv.push_back(h.c_str());
  strv.push_back(nullptr);
  ASSERT_TRUE(g_settings_set_strv(root, "ignore-hosts", strv.data()));
  g_object_unref(https);
  g_object_unref(http);
  g_object_unref(root);
}

TEST(GSettingsProxyStore, WritingBackWhatWasReadRestoresEveryMode) {
  auto store = NewSystemProxySettingsStore();
  const Desktop cases[] = {
      {"auto", "http://wpad.corp.example/proxy.pac", "", 8080, {"localhost", "*.corp.example"}},
      {"manual", "", "proxy.corp.example", 3128, {"localhost", "10.0.0.0/8"}},
      {"none", "http://old.example/p.pac", "stale.example", 81, {}},
  };
  for (const auto& original : cases) {
    SCOPED_TRACE(original.mode);
    SetDesktop(original);
    auto before = store->Read();
    ASSERT_TRUE(before.has_value()) << before.error().text();
    EXPECT_EQ(before->Mode, original.mode);
    EXPECT_EQ(before->AutoConfigURL, original.url);
    EXPECT_EQ(before->Enabled, original.mode == "manual");

    ASSERT_TRUE(store->Write({true, "127.0.0.1:7890", std::string(store->BypassList())}));
    Desktop on = ReadDesktop();
    EXPECT_EQ(on.mode, "manual");
    EXPECT_EQ(on.http_host, "127.0.0.1");

    ASSERT_TRUE(store->Write(*before).has_value());
    EXPECT_EQ(ReadDesktop(), original);
  }
}

TEST(GSettingsProxyStore, WriteWithoutARecordedModeKeepsTheOldRule) {
  // A backup written before the mode was recorded: false turns our "manual"
  // into "none" and leaves a mode we did not set alone.
  auto store = NewSystemProxySettingsStore();
  SetDesktop({"auto", "http://wpad/p.pac", "", 0, {}});
  ASSERT_TRUE(store->Write({false, "", ""}).has_value());
  EXPECT_EQ(ReadDesktop().mode, "auto");
  EXPECT_EQ(ReadDesktop().url, "http://wpad/p.pac");
  ASSERT_TRUE(store->Write({true, "127.0.0.1:1", ""}).has_value());
  ASSERT_TRUE(store->Write({false, "", ""}).has_value());
  EXPECT_EQ(ReadDesktop().mode, "none");
  EXPECT_EQ(ReadDesktop().url, "http://wpad/p.pac");
}

TEST(GSettingsProxyStore, UnknownModeFailsBeforeChangingAnything) {
  auto store = NewSystemProxySettingsStore();
  const Desktop original{"auto", "http://wpad/p.pac", "h.example", 1, {"localhost"}};
  SetDesktop(original);
  auto st = store->Write({false, "", "", "automatic", "http://x/"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "代理模式无法识别: automatic");
  EXPECT_EQ(ReadDesktop(), original);
}

TEST(GSettingsProxyStore, UnparsableServerFailsBeforeChangingAnything) {
  auto store = NewSystemProxySettingsStore();
  ASSERT_TRUE(store->Write({true, "10.1.1.1:3128", "localhost"}).has_value());
  const ProxySettings original = store->Read().value();
  for (const char* server : {"no-port", "host:99999", "socks=1.2.3.4:1080", "::1:80", "h:-1"}) {
    SCOPED_TRACE(server);
    auto st = store->Write({false, server, "x"});
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().text(), HasSubstr(server));
    EXPECT_EQ(store->Read().value(), original);
  }
}

TEST(GSettingsProxyStore, MissingSchemaFailsClearly) {
  auto store = NewSystemProxySettingsStore({.gsettings_schema = "org.example.velquora.absent"});
  auto r = store->Read();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().text(), HasSubstr("org.example.velquora.absent"));
  auto w = store->Write({true, "127.0.0.1:7890", kBypass});
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), r.error().text());
}

// --- across processes -------------------------------------------------------

// Runs this test binary's ChildOperation test in a new process with the given
// environment additions; returns what the child wrote to its result file.
std::string RunChild(const testing::TempDir& dir,
                     std::vector<std::pair<std::string, std::string>> env) {
  std::string out = (dir / "child-result").string();
  std::remove(out.c_str());
  env.emplace_back("VQ_PROXY_CHILD_OUT", out);
  std::vector<std::string> env_storage;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : env) replaced |= kv.rfind(k + "=", 0) == 0;
    if (kv.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0 || kv.rfind("DISPLAY=", 0) == 0) continue;
    if (!replaced) env_storage.push_back(kv);
  }
  for (const auto& [k, v] : env) env_storage.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=GSettingsProxyStoreChild.Operation";
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return testing::ReadFileOrEmpty(out);
}

// The body of the child process; a no-op in a normal test run.
TEST(GSettingsProxyStoreChild, Operation) {
  const char* out = getenv("VQ_PROXY_CHILD_OUT");
  if (out == nullptr) GTEST_SKIP() << "runs only as a child of the cross-process tests";
  auto store = NewSystemProxySettingsStore();
  std::ostringstream result;
  if (const char* server = getenv("VQ_PROXY_CHILD_WRITE")) {
    auto st = store->Write({true, server, std::string(store->BypassList())});
    result << (st ? std::string("ok") : "error: " + st.error().text());
  } else if (const char* churn = getenv("VQ_PROXY_CHILD_CHURN")) {
    // The client's shape: the main loop runs on one thread (where GLib
    // dispatches the settings file's change notices) while the connect and
    // disconnect tasks write from another, back to back.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread ui([loop] { g_main_loop_run(loop); });
    const ProxySettings on{true, "127.0.0.1:7890", std::string(store->BypassList())};
    const ProxySettings off{false, "10.0.0.1:3128", "localhost"};
    std::string failure;
    for (int i = 0, n = std::atoi(churn); i < n && failure.empty(); ++i) {
      auto st = store->Write(i % 2 ? off : on);
      if (!st) failure = "write " + std::to_string(i) + ": " + st.error().text();
    }
    g_main_loop_quit(loop);
    ui.join();
    g_main_loop_unref(loop);
    auto last = store->Read();
    result << (failure.empty() ? "ok" : failure) << "|"
           << (last ? last->Server : "error: " + last.error().text());
  } else if (const char* urls = getenv("VQ_PROXY_CHILD_RESOLVE")) {
    // What a GLib program asks the desktop's resolver: the resolver's type,
    // then the first answer for each URL.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    result << G_OBJECT_TYPE_NAME(resolver);
    std::istringstream list(urls);
    for (std::string url; std::getline(list, url, ' ');) {
      GError* err = nullptr;
      gchar** proxies = g_proxy_resolver_lookup(resolver, url.c_str(), nullptr, &err);
      result << " " << url << "=" << (proxies && proxies[0] ? proxies[0] : err ? err->message : "?");
      g_strfreev(proxies);
      if (err) g_error_free(err);
    }
  } else {
    auto s = store->Read();
    if (s) {
      result << s->Enabled << "|" << s->Server << "|" << s->Override;
    } else {
      result << "error: " << s.error().text();
    }
  }
  std::ofstream(out) << result.str();
}

TEST(GSettingsProxyStore, KeyfileBackendCarriesWritesToAnotherProcess) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> env{
      {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", dir.str()}};
  // The schema default keeps a port (8080) for an empty http host.
  EXPECT_EQ(RunChild(dir, env), "0|http=:8080;https=|localhost;127.0.0.0/8;::1");
  auto write_env = env;
  write_env.emplace_back("VQ_PROXY_CHILD_WRITE", "127.0.0.1:7890");
  EXPECT_EQ(RunChild(dir, write_env), "ok");
  EXPECT_EQ(RunChild(dir, env), std::string("1|127.0.0.1:7890|") + std::string(kGnomeBypassList));
}

TEST(GSettingsProxyStore, KeyfileBackendKeepsEveryWriteWhileTheMainLoopReloads) {
  // Each write changes the file, and GLib reloads it on the main loop; a
  // reload racing a write from another thread used to bring back the value
  // from before the write, and the read-back failed.
  testing::TempDir dir;
  EXPECT_EQ(RunChild(dir, {{"GSETTINGS_BACKEND", "keyfile"},
                           {"XDG_CONFIG_HOME", dir.str()},
                           {"VQ_PROXY_CHILD_CHURN", "250"}}),
            "ok|10.0.0.1:3128");
}

TEST(GSettingsProxyStore, GnomeResolverSendsLoopbackAndLanDirectAndTheRestToTheCore) {
  // GLib programs on a GNOME desktop ask GProxyResolverGnome, which reads
  // ignore-hosts; a list in another form sends local traffic to the core.
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> env{
      {"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", dir.str()}};
  auto write_env = env;
  write_env.emplace_back("VQ_PROXY_CHILD_WRITE", "127.0.0.1:7890");
  ASSERT_EQ(RunChild(dir, write_env), "ok");
  auto resolve_env = env;
  resolve_env.emplace_back("XDG_CURRENT_DESKTOP", "GNOME");
  resolve_env.emplace_back("VQ_PROXY_CHILD_RESOLVE",
                           "http://127.0.0.1/ http://192.168.1.5/ http://10.1.2.3/ "
                           "http://172.20.0.1/ http://[::1]/ http://printer.local/ "
                           "http://example.com/");
  EXPECT_EQ(RunChild(dir, resolve_env),
            "GProxyResolverGnome http://127.0.0.1/=direct:// http://192.168.1.5/=direct:// "
            "http://10.1.2.3/=direct:// http://172.20.0.1/=direct:// http://[::1]/=direct:// "
            "http://printer.local/=direct:// http://example.com/=http://127.0.0.1:7890");
}

TEST(GSettingsProxyStore, WriteThatDoesNotTakeIsAnError) {
  // dconf without a session bus accepts every write and then drops it.
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "run");
  std::string result = RunChild(dir, {{"GSETTINGS_BACKEND", "dconf"},
                                      {"XDG_CONFIG_HOME", dir.str()},
                                      {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                      {"VQ_PROXY_CHILD_WRITE", "127.0.0.1:7890"}});
  EXPECT_THAT(result, HasSubstr("error: "));
  EXPECT_THAT(result, HasSubstr("读回"));
}

}  // namespace
}  // namespace velquora::platform
