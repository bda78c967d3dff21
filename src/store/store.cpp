#include "store/store.h"

#include <map>
#include <memory>
#include <mutex>

#include "atomicfile/atomicfile.h"
#include "platform/path.h"
#include "platform/protect.h"
#include "store/file_lock.h"
#include "store/json_codec.h"

namespace velquora::store {

namespace {
// Octal, so the leading zero matters: decimal 600 would be mode 01130.
constexpr int kStatePerm = 0600;
}  // namespace

// The clock is kept by reference and must outlive the store.
Store::Store(std::string dir, std::optional<logging::Logger> log, base::Clock& clock)
    : dir_(std::move(dir)),
      log_(log ? log->With("component", "store") : logging::ForComponent("store")),
      clock_(clock) {
  // Zero removals stay silent, so an ordinary start logs nothing here.
  if (int removed = atomicfile::RemoveStaleTemps(dir_); removed > 0) {
    log_.Info("已清理中断写入留下的临时文件", {{"count", removed}});
  }
}

std::string Store::path(std::string_view name) const {
  // Plain UTF-8 joining: a std::filesystem::path built from a narrow string
  // would be read in the ANSI code page on Windows.
  return platform::JoinPath(dir_, name);
}

int64_t Store::nowUnix() { return UnixSeconds(clock_.Now()); }

base::Status Store::writeText(std::string_view name, std::string_view data) {
  return atomicfile::Write(path(name), data, kStatePerm);
}

void Store::removeLogged(std::string_view name, std::string_view warning) {
  if (auto s = atomicfile::Remove(path(name)); !s) {
    log_.Warn(warning, {{"err", s.error()}});
  }
}

// ---- generic JSON files ----

template <typename T>
bool Store::readInto(std::string_view name, T& target) {
  auto data = atomicfile::Read(path(name));
  if (!data) {
    // A missing file is the normal state before the first save, so only other read errors are
    // worth a warning.
    if (!base::Is(data.error(), base::NotExist())) {
      log_.Warn("读取失败", {{"file", name}, {"err", data.error()}});
    }
    return false;
  }
  // Decoding goes straight into target, not into a temporary, so a false result can still come
  // with some fields filled. UpdateSettings relies on this to keep the readable part of a damaged
  // file.
  if (auto s = codec::Decode(atomicfile::StripBOM(*data), target); !s) {
    log_.Warn("内容损坏，忽略", {{"file", name}, {"err", s.error()}});
    return false;
  }
  return true;
}

bool Store::ReadJSON(std::string_view name, Settings& t) { return readInto(name, t); }
bool Store::ReadJSON(std::string_view name, NodeList& t) { return readInto(name, t); }
bool Store::ReadJSON(std::string_view name, PendingOrder& t) { return readInto(name, t); }
bool Store::ReadJSON(std::string_view name, std::vector<TrafficRecord>& t) {
  return readInto(name, t);
}
bool Store::ReadJSON(std::string_view name, SubscriptionMeta& t) { return readInto(name, t); }
bool Store::ReadJSON(std::string_view name, LockoutTable& t) { return readInto(name, t); }

base::Status Store::WriteJSON(std::string_view name, const Settings& v) {
  return writeText(name, codec::Encode(v));
}
base::Status Store::WriteJSON(std::string_view name, const NodeList& v) {
  return writeText(name, codec::Encode(v));
}
base::Status Store::WriteJSON(std::string_view name, const PendingOrder& v) {
  return writeText(name, codec::Encode(v));
}
base::Status Store::WriteJSON(std::string_view name, const std::vector<TrafficRecord>& v) {
  return writeText(name, codec::Encode(v));
}
base::Status Store::WriteJSON(std::string_view name, const LockoutTable& v) {
  return writeText(name, codec::Encode(v));
}

// ---- credentials ----

base::Result<std::string> Store::protect(std::string_view plain) {
  if (plain.empty()) return base::Fail(base::Error("store: 待加密内容为空"));
  auto blob = platform::ProtectForUser(plain, kProtectEntropy);
  if (!blob) return base::Fail(base::Errorf("store: DPAPI 加密失败: {}", blob.error()));
  return blob;
}

base::Result<std::string> Store::unprotect(std::string_view blob) {
  // An empty credentials file therefore counts as a failed decryption, and LoadCredentials deletes
  // it like any other unusable blob.
  if (blob.empty()) return base::Fail(base::Error("store: 待解密内容为空"));
  auto plain = platform::UnprotectForUser(blob, kProtectEntropy);
  if (!plain) return base::Fail(base::Errorf("store: DPAPI 解密失败: {}", plain.error()));
  return plain;
}

base::Status Store::SaveCredentials(const Credentials& c) {
  // Checked before anything is written, so a refused save leaves an earlier credentials file in
  // place.
  if (!c.Valid()) return base::Fail(base::Error("store: 凭据不完整，拒绝保存"));
  auto blob = protect(codec::Encode(c));
  if (!blob) return base::Fail(blob.error());
  return writeText(kCredentialsFile, *blob);
}

// A read error keeps the file, because it says nothing about the content. Once the bytes are in
// hand, failing to decrypt, decode or pass Valid deletes the file, so the next start finds no
// credentials instead of failing again.
std::optional<Credentials> Store::LoadCredentials() {
  auto blob = atomicfile::Read(path(kCredentialsFile));
  if (!blob) {
    if (!base::Is(blob.error(), base::NotExist())) {
      log_.Warn("读取凭据文件失败", {{"err", blob.error()}});
    }
    return std::nullopt;
  }
  auto plain = unprotect(*blob);
  if (!plain) {
    log_.Warn("凭据无法解密，已清除（需要重新登录）", {{"err", plain.error()}});
    ClearCredentials();
    return std::nullopt;
  }
  Credentials c;
  if (auto s = codec::Decode(*plain, c); !s) {
    log_.Warn("凭据内容损坏，已清除", {{"err", s.error()}});
    ClearCredentials();
    return std::nullopt;
  }
  if (!c.Valid()) {
    ClearCredentials();
    return std::nullopt;
  }
  return c;
}

void Store::ClearCredentials() { removeLogged(kCredentialsFile, "删除凭据文件失败"); }

// ---- subscription ----

base::Status Store::SaveSubscription(std::string_view content, const SubscriptionMeta& meta) {
  if (content.empty()) return base::Fail(base::Error("store: 订阅内容为空，拒绝缓存"));
  // The profile goes first because it is usable alone: LoadSubscription accepts a profile without
  // metadata, but not metadata without a profile.
  if (auto s = writeText(kSubscriptionFile, content); !s) {
    return base::Fail(base::Errorf("store: 缓存订阅失败: {}", s.error()));
  }
  if (auto s = writeText(kSubscriptionMetaFile, codec::Encode(meta)); !s) {
    return base::Fail(base::Errorf("store: 缓存订阅元数据失败: {}", s.error()));
  }
  return base::Ok();
}

std::optional<CachedSubscription> Store::LoadSubscription() {
  auto content = atomicfile::Read(path(kSubscriptionFile));
  if (!content) {
    if (!base::Is(content.error(), base::NotExist())) {
      log_.Warn("读取订阅缓存失败", {{"err", content.error()}});
    }
    return std::nullopt;
  }
  if (content->empty()) return std::nullopt;

  CachedSubscription out;
  // Only the metadata is stripped of a byte-order mark; the profile is handed back byte for byte.
  out.Content = std::move(*content);
  // Metadata is optional: if it cannot be read, Meta keeps its defaults without a warning. If it
  // decodes only in part, the good fields stay.
  if (auto meta = atomicfile::Read(path(kSubscriptionMetaFile))) {
    if (auto s = codec::Decode(atomicfile::StripBOM(*meta), out.Meta); !s) {
      log_.Warn("订阅元数据损坏，配置仍可用", {{"err", s.error()}});
    }
  }
  return out;
}

void Store::ClearSubscription() {
  for (auto name : {kSubscriptionFile, kSubscriptionMetaFile}) {
    // A failure on the first file is logged and the loop goes on, so the second is still removed.
    if (auto s = atomicfile::Remove(path(name)); !s) {
      log_.Warn("删除订阅缓存失败", {{"file", name}, {"err", s.error()}});
    }
  }
}

// ---- settings, nodes, pending order ----

void Store::UpdateSettings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(FileLock(path(kSettingsFile)));
  Settings s;
  ReadJSON(kSettingsFile, s);
  change(s);
  if (auto st = WriteJSON(kSettingsFile, s); !st) {
    log_.Warn("保存偏好设置失败", {{"err", st.error()}});
  }
}

void Store::SaveNodeList(const NodeList& l) {
  if (auto st = WriteJSON(kNodesFile, l); !st) {
    log_.Warn("缓存节点列表失败", {{"err", st.error()}});
  }
}

std::optional<NodeList> Store::LoadNodeList() {
  NodeList l;
  if (!ReadJSON(kNodesFile, l) || l.Group.empty() || l.Nodes.empty()) return std::nullopt;
  return l;
}

void Store::ClearNodeList() { removeLogged(kNodesFile, "清除节点列表缓存失败"); }

void Store::SavePendingOrder(const PendingOrder& o) {
  if (auto st = WriteJSON(kPendingOrderFile, o); !st) {
    log_.Warn("保存待支付订单失败", {{"err", st.error()}});
  }
}

void Store::ClearPendingOrder() { removeLogged(kPendingOrderFile, "清除待支付订单失败"); }

// ---- traffic history ----

void Store::AppendTrafficRecord(const TrafficRecord& r) {
  std::lock_guard lock(FileLock(path(kTrafficHistoryFile)));
  // A damaged file yields what could be read of it (nothing when it does not
  // parse); the next write replaces it.
  std::vector<TrafficRecord> history;
  ReadJSON(kTrafficHistoryFile, history);
  if (history.size() > kTrafficHistoryLimit) history.resize(kTrafficHistoryLimit);
  history.insert(history.begin(), r);
  if (history.size() > kTrafficHistoryLimit) history.resize(kTrafficHistoryLimit);
  if (auto st = WriteJSON(kTrafficHistoryFile, history); !st) {
    log_.Warn("保存流量记录失败", {{"err", st.error()}});
  }
}

void Store::ClearTrafficHistory() {
  // Without the lock, an append that had already read the old history could write it back after
  // the removal.
  std::lock_guard lock(FileLock(path(kTrafficHistoryFile)));
  removeLogged(kTrafficHistoryFile, "清除流量记录失败");
}

}  // namespace velquora::store
