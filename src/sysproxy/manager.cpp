/*
 * Points the system proxy at a local port and later puts the user's own settings back. The backup
 * file at state_path_ carries this across crashes: Enable writes it before touching the live
 * settings, and RestoreLocked deletes it only after they are written back. A backup on disk
 * therefore means that a restore may still be due, whatever active_ says. Enable, Disable and
 * RecoverStale hold mu_ throughout, so a switch and a restore never interleave within one manager.
 */
#include "sysproxy/manager.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/json_reader.h"

namespace velquora::sysproxy {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr int kStatePerm = 0600;

// Going through u8string marks the bytes as UTF-8. A plain std::string would be read in the
// platform's narrow encoding, which on Windows can garble non-ASCII paths.
std::filesystem::path PathFromUTF8(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

Result<std::string> EncodeSettings(const Settings& s) {
  try {
    nlohmann::ordered_json j;
    j["enabled"] = s.Enabled;
    j["server"] = s.Server;
    j["override"] = s.Override;
    // Left out when empty; DecodeSettings then keeps the default for the absent key.
    if (!s.Mode.empty()) j["mode"] = s.Mode;
    if (!s.AutoConfigURL.empty()) j["autoconfig-url"] = s.AutoConfigURL;
    // dump throws on text that is not valid UTF-8. Turned into an error here, it makes Enable fail
    // before the live settings change.
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<Settings> DecodeSettings(std::string_view text) {
  auto j = base::json::Parse(text);
  if (!j) return Fail(j.error());
  Settings s;
  if (j->is_null()) return s;
  if (!j->is_object()) return Fail(Error("备份不是 JSON 对象"));
  // A wrong type fails the whole decode.
  base::json::Fields f(*j, base::json::Numbers::StrictIntegers);
  // The list is built first, so all five reads run before the first error is looked at. The partly
  // filled s is then dropped, so a caller never restores half a backup.
  for (auto st : {f.Bool("enabled", s.Enabled), f.Str("server", s.Server),
                  f.Str("override", s.Override), f.Str("mode", s.Mode),
                  f.Str("autoconfig-url", s.AutoConfigURL)}) {
    if (!st) return Fail(st.error());
  }
  return s;
}

std::unique_ptr<Manager> Manager::New(std::string state_path, std::optional<logging::Logger> log) {
  return NewWithStore(platform::NewSystemProxySettingsStore(), std::move(state_path),
                      std::move(log));
}

std::unique_ptr<Manager> Manager::NewWithStore(std::unique_ptr<SettingsStore> store,
                                               std::string state_path,
                                               std::optional<logging::Logger> log) {
  logging::Logger l = log ? log->With("component", "sysproxy") : logging::ForComponent("sysproxy");
  return std::make_unique<Manager>(std::move(store), std::move(state_path), std::move(l));
}

Manager::Manager(std::unique_ptr<SettingsStore> store, std::string state_path, logging::Logger log)
    : store_(std::move(store)), state_path_(std::move(state_path)), log_(std::move(log)) {}

// May be called again while active to change the port. The backup step is then skipped, because
// the live settings are already ours.
Status Manager::Enable(int port) {
  if (port < 1 || port > 65535) return Fail(Errorf("sysproxy: 端口不合法: {}", port));
  std::lock_guard lock(mu_);

  if (!active_) {
    // A backup left by a crash, a failed restore or a failed earlier Enable
    // still holds the user's own settings, while the live settings may be
    // ours; saving them over it would lose the user's settings for good.
    auto exists = BackupExists();
    if (!exists) return Fail(Errorf("sysproxy: 检查状态文件失败: {}", exists.error()));
    if (*exists) {
      log_.Info("沿用尚未还原的原始系统代理设置备份");
    } else {
      auto current = store_->Read();
      if (!current) return Fail(Errorf("sysproxy: 读取当前系统代理设置失败: {}", current.error()));
      // Must come before the write below: once the live settings are replaced, this file is the
      // only copy of the user's. A crash between the two steps leaves a backup that equals the
      // live settings.
      if (auto st = SaveBackup(*current); !st)
        return Fail(Errorf("sysproxy: 保存原始设置失败: {}", st.error()));
      log_.Info("已保存原始系统代理设置", {{"was_enabled", current->Enabled}});
    }
  }

  // Mode and AutoConfigURL are not given here and keep their defaults.
  Settings want{true, "127.0.0.1:" + std::to_string(port), std::string(store_->BypassList())};
  if (auto st = store_->Write(want); !st) {
    Error err = Errorf("sysproxy: 写入系统代理设置失败: {}", st.error());
    // A write can stop half way (server written, switch not). When the user's
    // settings were still in place before this call, put them back now rather
    // than leave a half-switched proxy behind a failed call; if that fails
    // too, the backup stays for the next Disable, start or cleanup run.
    if (!active_) {
      // mu_ is already held, hence RestoreLocked and not Disable. If the proxy was active before
      // this call, nothing is rolled back and active_ stays true, so a later Disable can still
      // restore.
      if (auto rb = RestoreLocked(); !rb)
        log_.Error("启用失败后还原系统代理设置也失败了，将在下次启动时重试", {{"err", rb.error()}});
    }
    return Fail(err);
  }
  if (auto st = store_->Notify(); !st)
    log_.Warn("系统代理已写入但通知失败，已运行的程序可能不会立即生效", {{"err", st.error()}});
  active_ = true;
  log_.Info("系统代理已启用", {{"server", want.Server}});
  return base::Ok();
}

// Does not ask active_: the backup file decides, so this also restores what an earlier process or
// a failed Enable left behind.
Status Manager::Disable() {
  std::lock_guard lock(mu_);
  return RestoreLocked();
}

// Returns false when there was no backup and true after a restore, including one that could only
// turn the proxy off because the backup was damaged.
Result<bool> Manager::RecoverStale() {
  std::lock_guard lock(mu_);
  auto exists = BackupExists();
  if (!exists) return Fail(Errorf("sysproxy: 检查状态文件失败: {}", exists.error()));
  if (!*exists) return false;
  log_.Warn("发现上次未正常退出留下的系统代理设置，正在恢复");
  if (auto st = RestoreLocked(); !st) return Fail(st.error());
  return true;
}

bool Manager::Active() {
  std::lock_guard lock(mu_);
  return active_;
}

Result<Settings> Manager::Current() { return store_->Read(); }

Status Manager::SaveBackup(const Settings& s) {
  auto text = EncodeSettings(s);
  if (!text) return Fail(text.error());
  return atomicfile::Write(state_path_, *text, kStatePerm);
}

Result<Settings> Manager::LoadBackup() {
  auto data = atomicfile::Read(state_path_);
  // Passed on unwrapped, since RestoreLocked tests it for NotExist to tell a missing backup from
  // an unreadable one.
  if (!data) return Fail(data.error());
  auto s = DecodeSettings(atomicfile::StripBOM(*data));
  if (!s) return Fail(Errorf("sysproxy: 状态文件无法解析: {}", s.error()));
  return s;
}

Result<bool> Manager::BackupExists() {
  std::error_code ec;
  auto st = std::filesystem::status(PathFromUTF8(state_path_), ec);
  // Tested before ec, because a missing file can set ec as well and would otherwise be reported as
  // a failure.
  if (st.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return Fail(Error(ec.message()).WithPayload(base::SysError{ec.value()}));
  return true;
}

// The caller must hold mu_. Without a backup there is nothing to put back, and that counts as
// success.
Status Manager::RestoreLocked() {
  auto loaded = LoadBackup();
  if (!loaded && base::Is(loaded.error(), base::NotExist())) {
    active_ = false;
    return base::Ok();
  }
  // Stays at its defaults when the backup cannot be read, which turns the proxy off rather than
  // leaving it on a port that may no longer answer.
  Settings target;
  if (loaded) {
    target = *loaded;
  } else {
    log_.Error("状态文件损坏，无法还原原始设置，改为关闭代理", {{"err", loaded.error()}});
  }

  // Returning here keeps both the backup and active_, so a later call can try again.
  if (auto st = store_->Write(target); !st)
    return Fail(Errorf("sysproxy: 恢复系统代理设置失败: {}", st.error()));
  if (auto st = store_->Notify(); !st)
    log_.Warn("系统代理已恢复但通知失败", {{"err", st.error()}});
  if (auto st = atomicfile::Remove(state_path_); !st)
    log_.Warn("状态文件删除失败，下次启动会多做一次无害的恢复", {{"err", st.error()}});
  active_ = false;
  log_.Info("系统代理已恢复", {{"restored_enabled", target.Enabled}});
  return base::Ok();
}

}  // namespace velquora::sysproxy
