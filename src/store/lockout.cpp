// The local login lockout: counted failures per normalised address, a one-hour
// lock after five, and pruning of entries nobody touched for two hours.
#include <array>

#include "store/file_lock.h"
#include "store/store.h"

namespace velquora::store {
namespace {

// White space as the sign-in form can produce it, including the no-break and
// ideographic spaces that input methods insert.
size_t SpaceLength(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::array<std::string_view, 17> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE3\x80\x80"};
  for (auto w : kWide) {
    // substr stops at the end of the text, so a sequence cut short there compares unequal instead
    // of reading past it.
    if (s.substr(i, w.size()) == w) return w.size();
  }
  return 0;
}

size_t TrailingSpaceLength(std::string_view s) {
  // Every wide space is 2 or 3 bytes long; try the longest match that ends here.
  for (size_t len : {size_t{3}, size_t{2}, size_t{1}}) {
    // The match must span exactly to the end. For " ab" the try at length 3 finds a space of
    // length 1 at the front, which is not a trailing one, so it is rejected.
    if (s.size() >= len && SpaceLength(s, s.size() - len) == len) return len;
  }
  return 0;
}

// The test for LockedUntil > 0 keeps entries that were never locked from counting as expired,
// which would reset their failures on each attempt.
bool HasPassed(const LoginState& s, int64_t now) { return s.LockedUntil > 0 && now >= s.LockedUntil; }

}  // namespace

// Produces the key of the lockout table, so every access must go through it. Only ASCII letters
// are lowered; other bytes and inner spaces stay.
std::string NormalizeEmail(std::string_view email) {
  while (!email.empty()) {
    size_t n = SpaceLength(email, 0);
    if (n == 0) break;
    email.remove_prefix(n);
  }
  while (!email.empty()) {
    size_t n = TrailingSpaceLength(email);
    if (n == 0) break;
    email.remove_suffix(n);
  }
  std::string out(email);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool LooksLikeLockout(std::string_view message) {
  if (message.empty()) return false;
  for (std::string_view hint : {"锁定", "尝试次数", "次数过多", "稍后再试", "请稍后", "已被限制"}) {
    if (message.find(hint) != std::string_view::npos) return true;
  }
  return false;
}

LoginState Store::LoginStateFor(std::string_view email) {
  std::string key = NormalizeEmail(email);
  if (key.empty()) return {};
  LockoutTable table;
  ReadJSON(kLockoutFile, table);
  auto it = table.Entries.find(key);
  if (it == table.Entries.end()) return {};
  if (HasPassed(it->second, nowUnix())) return {};
  return it->second;
}

LoginState Store::RecordLoginFailure(std::string_view email, bool lockout_hint) {
  std::string key = NormalizeEmail(email);
  if (key.empty()) return {};
  std::lock_guard lock(FileLock(path(kLockoutFile)));
  int64_t now = nowUnix();
  LockoutTable table;
  ReadJSON(kLockoutFile, table);
  LoginState entry;
  if (auto it = table.Entries.find(key); it != table.Entries.end()) entry = it->second;
  if (HasPassed(entry, now)) {
    entry.Failures = 0;
    entry.LockedUntil = 0;
  }
  entry.Failures = lockout_hint ? kLockThreshold : entry.Failures + 1;
  if (entry.Failures >= kLockThreshold) entry.LockedUntil = now + kLockSeconds;
  entry.UpdatedAt = now;
  table.Entries[key] = entry;
  saveLockout(table, now);
  return entry;
}

void Store::ClearLoginFailures(std::string_view email) {
  std::string key = NormalizeEmail(email);
  if (key.empty()) return;
  std::lock_guard lock(FileLock(path(kLockoutFile)));
  LockoutTable table;
  ReadJSON(kLockoutFile, table);
  if (table.Entries.erase(key) == 0) return;
  saveLockout(table, nowUnix());
}

void Store::saveLockout(LockoutTable& table, int64_t now) {
  std::erase_if(table.Entries,
                [&](const auto& e) { return e.second.UpdatedAt < now - kLockoutPruneSeconds; });
  if (auto st = WriteJSON(kLockoutFile, table); !st) {
    log_.Warn("保存登录风控状态失败", {{"err", st.error()}});
  }
}

}  // namespace velquora::store
