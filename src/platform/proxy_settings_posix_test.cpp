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
    EXPECT_EQ(*got, want);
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

TEST(GSettingsProxyStore, DisablingLeavesAutomaticModeAlone) {
  auto store = NewSystemProxySettingsStore();
  auto* settings = g_settings_new(kProxySchema);
  ASSERT_TRUE(g_settings_set_string(settings, "mode", "auto"));
  ASSERT_TRUE(store->Write({false, "", ""}).has_value());
  gchar* mode = g_settings_get_string(settings, "mode");
  EXPECT_STREQ(mode, "auto");
  g_free(mode);

  ASSERT_TRUE(store->Write({true, "127.0.0.1:1", ""}).has_value());
  ASSERT_TRUE(store->Write({false, "", ""}).has_value());
  mode = g_settings_get_string(settings, "mode");
  EXPECT_STREQ(mode, "none");
  g_free(mode);
  g_object_unref(settings);
}

TEST(GSettingsProxyStore, UnparsableServerFailsBeforeChangingAnything) {
  auto store = NewSystemProxySettingsStore();
  const ProxySettings original{true, "10.1.1.1:3128", "localhost"};
  ASSERT_TRUE(store->Write(original).has_value());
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
    auto st = store->Write({true, server, kBypass});
    result << (st ? std::string("ok") : "error: " + st.error().text());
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
  EXPECT_EQ(RunChild(dir, env), std::string("1|127.0.0.1:7890|") + kBypass);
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
