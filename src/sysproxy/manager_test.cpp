/*
 * Runs Manager against an in-memory settings store and a real backup file in a temporary
 * directory. FakeStore and the fixture share one FakeState, so a test can plan failures and
 * inspect the live settings after the store has moved into the manager. Only that state and the
 * backup file outlast a manager, so a second manager over the same pair plays the next start of
 * the program. The cases go through switching, restoring and stale recovery, then through failures
 * of reading, saving, writing and notifying, and check captured log lines along the way.
 */
#include "sysproxy/manager.h"

#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "support/temp_dir.h"

namespace velquora::sysproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the fake store holds and how it should misbehave; shared with the test
// after the store moves into the manager.
struct FakeState {
  // Stands for the operating system's settings. Write replaces them and Read copies them out,
  // whichever manager is asking.
  Settings live;
  int reads = 0;
  int writes = 0;
  int notifies = 0;
  // Stays in force until a test clears it, unlike failing_writes, which counts itself down.
  bool fail_read = false;
  // The next this many writes fail.
  int failing_writes = 0;
  // A failing write still changes Server first, as a registry write that
  // stops after ProxyServer does.
  bool partial_failure = true;
  bool fail_notify = false;
};

class FakeStore : public SettingsStore {
 public:
  // The state is shared, not owned, so it outlives the manager that destroys this store.
  explicit FakeStore(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  base::Result<Settings> Read() override {
    ++s_->reads;
    if (s_->fail_read) return base::Fail(base::Error("读取 ProxyEnable 失败: 类型不对"));
    return s_->live;
  }
  base::Status Write(const Settings& want) override {
    ++s_->writes;
    // Each failing call uses up one failure. With 1 the switch fails and the rollback write gets
    // through; with 2 both fail.
    if (s_->failing_writes > 0) {
      --s_->failing_writes;
      // Leaves the new server beside the old Enabled and Override, a mixture that a test can tell
      // from both the user's settings and a finished switch.
      if (s_->partial_failure) s_->live.Server = want.Server;
      return base::Fail(base::Error("写入 ProxyEnable 失败: 拒绝访问。"));
    }
    s_->live = want;
    return base::Ok();
  }
  base::Status Notify() override {
    ++s_->notifies;
    if (s_->fail_notify) return base::Fail(base::Error("InternetSetOptionW(39) 失败: 出错"));
    return base::Ok();
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// The proxy is off but server and override are filled in, so a restore that merely turned the
// proxy off would not compare equal.
const Settings kUserSettings{false, "proxy.corp.example:3128", "*.corp.example;<local>"};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : state_(std::make_shared<FakeState>()), path_((dir_ / "sysproxy.json").string()) {
    state_->live = kUserSettings;
  }
  // Each call builds a separate manager with its own active flag over the same state and file. No
  // logger is passed, so the manager uses the process default.
  std::unique_ptr<Manager> NewManager() {
    return Manager::NewWithStore(std::make_unique<FakeStore>(state_), path_);
  }
  bool BackupExists() const { return std::filesystem::exists(path_); }
  std::string Backup() const { return testing::ReadFileOrEmpty(path_); }
  // The settings a finished switch to this port must leave behind. Mode and script address keep
  // their defaults.
  Settings Enabled(int port) const {
    return Settings{true, "127.0.0.1:" + std::to_string(port), std::string(platform::kWindowsBypassList)};
  }

  // Must stay declared above path_: members are initialised in declaration order, and path_ is
  // built from this directory.
  testing::TempDir dir_;
  std::shared_ptr<FakeState> state_;
  std::string path_;
  logging::CaptureForTest logs_;
};

TEST_F(ManagerTest, RejectsPortsOutsideTheTCPRangeWithoutTouchingAnything) {
  auto m = NewManager();
  // 0 and 65536 are the nearest values outside the valid range 1 to 65535.
  for (int port : {0, -1, 65536}) {
    auto st = m->Enable(port);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "sysproxy: 端口不合法: " + std::to_string(port));
  }
  // The counters never go below zero, so a sum of 0 proves that each of them is 0.
  EXPECT_EQ(state_->reads + state_->writes + state_->notifies, 0);
  EXPECT_FALSE(BackupExists());
  EXPECT_FALSE(m->Active());
}

TEST_F(ManagerTest, EnableSavesTheUserSettingsThenPointsAtTheCore) {
  auto m = NewManager();
  ASSERT_TRUE(m->Enable(7890).has_value());

  // Comparing the whole text fixes the key order and shows that the mode and script keys are left
  // out when nothing was recorded for them.
  EXPECT_EQ(Backup(),
            R"({"enabled":false,"server":"proxy.corp.example:3128","override":"*.corp.example;<local>"})");
  // The mask keeps the nine read, write and execute bits, so the check demands exactly owner read
  // and write, with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(state_->live, Enabled(7890));
  // Enabled() takes the same constant and would follow an accidental edit of the list, so the
  // length is pinned separately.
  EXPECT_EQ(platform::kWindowsBypassList.size(), 182u);
  EXPECT_EQ(state_->notifies, 1);
  EXPECT_TRUE(m->Active());
  EXPECT_TRUE(logs_.Contains("已保存原始系统代理设置"));
  EXPECT_TRUE(logs_.Contains("was_enabled=false"));
  EXPECT_TRUE(logs_.Contains("系统代理已启用"));
  EXPECT_TRUE(logs_.Contains("127.0.0.1:7890"));
  EXPECT_TRUE(logs_.Contains("component=sysproxy"));
}

TEST_F(ManagerTest, SecondEnableKeepsTheFirstBackupAndDisableRestoresIt) {
  auto m = NewManager();
  ASSERT_TRUE(m->Enable(7890).has_value());
  std::string first = Backup();
  // By now the live settings are the manager's own. Saving them again would overwrite the only
  // copy of the user's.
  ASSERT_TRUE(m->Enable(7891).has_value());
  EXPECT_EQ(Backup(), first);
  EXPECT_EQ(state_->live, Enabled(7891));

  ASSERT_TRUE(m->Disable().has_value());
  EXPECT_EQ(state_->live, kUserSettings);
  EXPECT_FALSE(BackupExists());
  EXPECT_FALSE(m->Active());
  EXPECT_TRUE(logs_.Contains("系统代理已恢复"));
  EXPECT_TRUE(logs_.Contains("restored_enabled=false"));
}

TEST_F(ManagerTest, DesktopModeAndScriptAreSavedAndRestored) {
  state_->live = Settings{false, "", "localhost", "auto", "http://wpad.corp/proxy.pac"};
  // Copied first, because Enable overwrites live through the fake's Write.
  const Settings user = state_->live;
  auto m = NewManager();
  ASSERT_TRUE(m->Enable(7890).has_value());
  EXPECT_EQ(Backup(),
            R"({"enabled":false,"server":"","override":"localhost","mode":"auto",)"
            R"("autoconfig-url":"http://wpad.corp/proxy.pac"})");
  ASSERT_TRUE(m->Disable().has_value());
  EXPECT_EQ(state_->live, user);
}

TEST_F(ManagerTest, DisableWithoutBackupChangesNothing) {
  auto m = NewManager();
  ASSERT_TRUE(m->Disable().has_value());
  EXPECT_EQ(state_->writes, 0);
  EXPECT_EQ(state_->notifies, 0);
  EXPECT_EQ(state_->live, kUserSettings);
}

TEST_F(ManagerTest, RestoresWhatTheBackupFileSays) {
  struct Case {
    const char* name;
    std::string file;
    Settings restored;
    bool damaged;
  };
  // A file with missing keys restores defaults for them: with only a server given, the proxy is
  // off and the override empty. A damaged file restores default settings as a whole, which turns
  // the proxy off.
  const Case cases[] = {
      {"plain", R"({"enabled":true,"server":"a:1","override":"b"})", {true, "a:1", "b"}, false},
      {"byte order mark", "\xEF\xBB\xBF" R"({"enabled":true,"server":"a:1","override":"b"})",
       {true, "a:1", "b"}, false},
      {"missing keys", R"({"server":"a:1"})", {false, "a:1", ""}, false},
      {"desktop mode and script",
       R"({"enabled":false,"server":"","override":"","mode":"auto","autoconfig-url":"http://w/p.pac"})",
       {false, "", "", "auto", "http://w/p.pac"}, false},
      {"invalid JSON", "{\"enabled\":tr", {}, true},
      {"wrong type", R"({"enabled":"yes","server":"a:1","override":""})", {}, true},
      {"not an object", "[1,2]", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a damage message from one cannot count for the next.
    logging::CaptureForTest logs;
    state_->live = Enabled(7890);
    testing::WriteFileRaw(path_, c.file);
    // This manager never enabled anything, so Disable has to act on the file alone and not on the
    // active flag.
    auto m = NewManager();
    ASSERT_TRUE(m->Disable().has_value());
    EXPECT_EQ(state_->live, c.restored);
    EXPECT_FALSE(BackupExists());
    // Compared with the flag in both directions: a readable file must not produce the damage
    // message either.
    EXPECT_EQ(logs.Contains("状态文件损坏，无法还原原始设置，改为关闭代理"), c.damaged);
    if (c.damaged) {
      EXPECT_TRUE(logs.Contains("sysproxy: 状态文件无法解析: "));
    }
  }
}

TEST_F(ManagerTest, RecoverStaleRestoresOnlyWhenABackupIsLeft) {
  {
    auto m = NewManager();
    logging::CaptureForTest quiet;
    auto r = m->RecoverStale();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(*r);
    // An ordinary start, with nothing to repair, must not log anything.
    EXPECT_TRUE(quiet.Lines().empty());
    EXPECT_EQ(state_->writes, 0);
  }
  {
    // The process that switched the proxy dies without restoring.
    auto crashed = NewManager();
    // The manager is destroyed at the end of this block without restoring, which leaves the backup
    // and the switched settings as a crash would.
    ASSERT_TRUE(crashed->Enable(7890).has_value());
  }
  auto m = NewManager();
  // The flag belongs to the manager, so a new one starts inactive even though the live settings
  // are still switched.
  EXPECT_FALSE(m->Active());
  auto r = m->RecoverStale();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(state_->live, kUserSettings);
  EXPECT_FALSE(BackupExists());
  EXPECT_TRUE(logs_.Contains("发现上次未正常退出留下的系统代理设置，正在恢复"));
}

TEST_F(ManagerTest, FailedRestoreKeepsTheBackupForALaterAttempt) {
  auto m = NewManager();
  ASSERT_TRUE(m->Enable(7890).has_value());
  // One failure is for Disable and one for RecoverStale below; the third attempt succeeds.
  state_->failing_writes = 2;
  state_->partial_failure = false;
  auto st = m->Disable();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "sysproxy: 恢复系统代理设置失败: 写入 ProxyEnable 失败: 拒绝访问。");
  EXPECT_TRUE(BackupExists());
  // The proxy is still switched after a failed restore, so the manager must keep reporting it.
  EXPECT_TRUE(m->Active());

  auto recovered = NewManager()->RecoverStale();
  ASSERT_FALSE(recovered.has_value());
  EXPECT_THAT(recovered.error().text(), StartsWith("sysproxy: 恢复系统代理设置失败: "));

  ASSERT_TRUE(m->Disable().has_value());
  EXPECT_EQ(state_->live, kUserSettings);
  EXPECT_FALSE(m->Active());
}

TEST_F(ManagerTest, EnableAfterAnUnrestoredRunKeepsTheUserSettingsBackup) {
  {
    auto crashed = NewManager();
    ASSERT_TRUE(crashed->Enable(7890).has_value());
  }
  // The next run connects before (or without) repairing the stale switch; the
  // live settings are the dead run's, and must not become the "original".
  auto m = NewManager();
  ASSERT_TRUE(m->Enable(7891).has_value());
  EXPECT_EQ(state_->live, Enabled(7891));
  ASSERT_TRUE(m->Disable().has_value());
  EXPECT_EQ(state_->live, kUserSettings);
}

TEST_F(ManagerTest, FailuresBeforeTheSwitchChangeNothing) {
  state_->fail_read = true;
  auto m = NewManager();
  auto st = m->Enable(7890);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "sysproxy: 读取当前系统代理设置失败: 读取 ProxyEnable 失败: 类型不对");
  EXPECT_FALSE(BackupExists());
  EXPECT_EQ(state_->writes, 0);

  state_->fail_read = false;
  // A plain file stands where the backup's directory would have to be, so the save fails.
  testing::WriteFileRaw(dir_ / "not-a-dir", "");
  auto unwritable = Manager::NewWithStore(std::make_unique<FakeStore>(state_),
                                          (dir_ / "not-a-dir" / "sysproxy.json").string());
  st = unwritable->Enable(7890);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().text(), StartsWith("sysproxy: 保存原始设置失败: "));
  // Saving comes before the switch, so a failed save must leave the store unwritten.
  EXPECT_EQ(state_->writes, 0);
  EXPECT_FALSE(unwritable->Active());
}

TEST_F(ManagerTest, HalfWrittenSwitchIsRolledBack) {
  state_->failing_writes = 1;  // the switch stops after writing the server
  auto m = NewManager();
  auto st = m->Enable(7890);
  ASSERT_FALSE(st.has_value());
  // The caller gets the error of the switch itself, even though the rollback succeeded.
  EXPECT_EQ(st.error().text(), "sysproxy: 写入系统代理设置失败: 写入 ProxyEnable 失败: 拒绝访问。");
  EXPECT_EQ(state_->live, kUserSettings);
  EXPECT_FALSE(BackupExists());
  EXPECT_FALSE(m->Active());
}

TEST_F(ManagerTest, HalfWrittenSwitchWhoseRollbackFailsStaysRecoverable) {
  state_->failing_writes = 2;  // the rollback write fails as well
  auto m = NewManager();
  ASSERT_FALSE(m->Enable(7890).has_value());
  EXPECT_TRUE(BackupExists());
  // Active is false although the settings are half switched. The remaining backup, not this flag,
  // is what marks them for repair.
  EXPECT_FALSE(m->Active());

  auto r = NewManager()->RecoverStale();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  EXPECT_EQ(state_->live, kUserSettings);
}

TEST_F(ManagerTest, NotificationFailuresOnlyWarn) {
  state_->fail_notify = true;
  auto m = NewManager();
  // The settings are already written when the notification fails, so the operation still counts as
  // done.
  ASSERT_TRUE(m->Enable(7890).has_value());
  EXPECT_TRUE(logs_.Contains("系统代理已写入但通知失败，已运行的程序可能不会立即生效"));
  EXPECT_TRUE(m->Active());
  ASSERT_TRUE(m->Disable().has_value());
  EXPECT_TRUE(logs_.Contains("系统代理已恢复但通知失败"));
  EXPECT_EQ(state_->live, kUserSettings);
  // The restore itself worked, so the backup goes even though the notification failed.
  EXPECT_FALSE(BackupExists());
}

TEST_F(ManagerTest, CurrentReadsTheLiveSettings) {
  auto m = NewManager();
  ASSERT_TRUE(m->Enable(7890).has_value());
  EXPECT_EQ(m->Current().value(), Enabled(7890));
}

}  // namespace
}  // namespace velquora::sysproxy
