#include "app/usage.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "app/connection.h"
#include "app/node_list.h"
#include "store/store.h"
#include "base/trim.h"
#include "core/api.h"

namespace velquora::app {

namespace {

constexpr base::Duration kUsagePoll = std::chrono::seconds(1);
constexpr base::Duration kUsagePollLimit = std::chrono::seconds(5);
// Failed polls in a row before the core is asked whether it still runs.
constexpr int kCoreGoneFailures = 3;

// Compares bytes directly, because std::isdigit is undefined for negative char values such as the
// UTF-8 bytes of a Chinese node name.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a multiplier sign at s[i]: x, X or U+00D7 (C3 97 in UTF-8).
size_t SignAt(std::string_view s, size_t i) {
  if (i < s.size() && (s[i] == 'x' || s[i] == 'X')) return 1;
  if (i + 1 < s.size() && s[i] == '\xC3' && s[i + 1] == '\x97') return 2;
  return 0;
}

// Matches "digits[.digits] *sign" at i; the end of the match and the number's
// text, or nothing.
std::optional<std::pair<size_t, std::string_view>> MultiplierAt(std::string_view s, size_t i) {
  size_t j = i;
  while (j < s.size() && IsDigit(s[j])) ++j;
  if (j == i) return std::nullopt;
  // The dot belongs to the number only when a digit follows. In "2.x" the match therefore stops at
  // the dot, finds no sign and fails.
  if (j + 1 < s.size() && s[j] == '.' && IsDigit(s[j + 1])) {
    ++j;
    while (j < s.size() && IsDigit(s[j])) ++j;
  }
  std::string_view number = s.substr(i, j - i);
  while (j < s.size() && s[j] == ' ') ++j;
  size_t sign = SignAt(s, j);
  if (sign == 0) return std::nullopt;
  return std::make_pair(j + sign, number);
}

int64_t RoundHalfAway(double v) { return static_cast<int64_t>(std::llround(v)); }

}  // namespace

double RateOf(std::string_view name) {
  std::string_view last;
  for (size_t i = 0; i < name.size();) {
    if (auto m = MultiplierAt(name, i)) {
      last = m->second;
      i = m->first;
    } else {
      ++i;
    }
  }
  if (last.empty()) return 1;
  // Whatever the process's locale (GTK sets it from the environment, and a
  // comma-decimal one would read "1.5" as 1).
  double v = 0;
  auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
  if (ec != std::errc() || end != last.data() + last.size()) return 1;
  if (!std::isfinite(v) || v <= 0) return 1;
  return v;
}

bool IsBuiltinOutbound(std::string_view node) {
  // A connection without a node name is treated as built-in, so it is not billed.
  if (node.empty()) return true;
  for (std::string_view builtin : {"PASS", "DIRECT", "REJECT", "COMPATIBLE", "REJECT-DROP"}) {
    if (base::EqualFoldASCII(node, builtin)) return true;
  }
  return false;
}

void StartTracker(UsageTracker& t, int64_t started_at) {
  std::lock_guard lock(t.mu);
  t.active = true;
  t.startedAt = started_at;
  t.lastTotalUp = t.lastTotalDown = 0;
  t.carryUp = t.carryDown = 0;
  t.up = t.down = 0;
  t.proxied = 0;
  t.billed = 0;
  t.conns.clear();
  t.mix.clear();
  t.held = 0;
  t.node.clear();
  t.rate = 1;
}

namespace {

// Shares `bytes` out over the outbounds by weight: integer shares that add up
// to bytes, the rounding remainder going to the heaviest outbound.
std::map<std::string, int64_t> ShareOut(int64_t bytes, const std::map<std::string, int64_t>& weights) {
  std::map<std::string, int64_t> out;
  long double sum = 0;
  for (const auto& [k, w] : weights) sum += static_cast<long double>(std::max<int64_t>(w, 0));
  if (bytes <= 0 || sum <= 0) return out;
  int64_t given = 0;
  const std::string* heaviest = nullptr;
  int64_t most = -1;
  for (const auto& [k, w] : weights) {
    if (w <= 0) continue;
    int64_t part = static_cast<int64_t>(static_cast<long double>(bytes) * w / sum);
    out[k] = part;
    given += part;
    if (w > most) {
      most = w;
      heaviest = &k;
    }
  }
  if (heaviest) out[*heaviest] += bytes - given;
  return out;
}

std::string OutboundKey(std::string_view node) {
  return IsBuiltinOutbound(node) ? std::string() : std::string(node);
}

void Bill(UsageTracker& t, const std::string& node, int64_t bytes) {
  if (IsBuiltinOutbound(node)) return;
  t.proxied += bytes;
  t.billed += static_cast<double>(bytes) * RateOf(node);
}

// Puts `bytes` of held traffic down to the outbounds by the session's
// observed mix; false when the session has no mix yet (the bytes stay held).
bool Release(UsageTracker& t, int64_t bytes) {
  if (bytes <= 0) return true;
  auto parts = ShareOut(bytes, t.mix);
  if (parts.empty()) return false;
  for (const auto& [key, part] : parts) Bill(t, key, part);
  t.held -= bytes;
  return true;
}

}  // namespace

bool StopTracker(UsageTracker& t) {
  std::lock_guard lock(t.mu);
  bool was = t.active;
  t.active = false;
  // The session's end: what is still held will never be explained by a
  // counter.
  if (was && t.held > 0) Release(t, t.held);
  return was;
}

void ApplySnapshot(UsageTracker& t, const core::Connections* snap) {
  if (snap == nullptr) return;
  std::lock_guard lock(t.mu);
  if (!t.active) return;
  // The core's totals went backwards: it restarted its counters. Keep the
  // session's figures rising from where they were. No counter of the old
  // run can explain held bytes any more, and counters that ran ahead of the
  // old totals are counted already.
  int64_t from_up = t.lastTotalUp;
  int64_t from_down = t.lastTotalDown;
  const bool reset = snap->UploadTotal < t.lastTotalUp || snap->DownloadTotal < t.lastTotalDown;
  if (snap->UploadTotal < t.lastTotalUp) {
    t.carryUp = t.up;
    from_up = 0;
  }
  if (snap->DownloadTotal < t.lastTotalDown) {
    t.carryDown = t.down;
    from_down = 0;
  }
  if (reset) {
    t.conns.clear();
    if (t.held > 0) Release(t, t.held);
    t.held = std::max<int64_t>(t.held, 0);
  }
  t.lastTotalUp = snap->UploadTotal;
  t.lastTotalDown = snap->DownloadTotal;
  t.up = snap->UploadTotal + t.carryUp;
  t.down = snap->DownloadTotal + t.carryDown;
  const int64_t moved = (snap->UploadTotal - from_up) + (snap->DownloadTotal - from_down);

  // What each open connection carried since the last poll: billed to its
  // outbound exactly. A connection that closed since counts what its
  // counter last showed.
  std::map<std::string, int64_t> seen;
  int64_t observed = 0;
  for (const auto& c : snap->Items) {
    int64_t total = c.Upload + c.Download;
    seen[c.ID] = total;
    int64_t previous = 0;
    if (auto it = t.conns.find(c.ID); it != t.conns.end() && it->second <= total) {
      previous = it->second;
    }
    int64_t delta = total - previous;
    if (delta < 1) continue;
    observed += delta;
    t.mix[OutboundKey(c.Node)] += delta;
    if (IsBuiltinOutbound(c.Node)) continue;
    Bill(t, c.Node, delta);
    t.node = c.Node;
    t.rate = RateOf(c.Node);
  }
  t.conns = std::move(seen);

  // The counters explain held bytes first; what was held before this poll
  // and is still unexplained belongs to no counter (those of its moment have
  // been read since), so it is put down by the mix now. Bytes that first
  // showed in this poll's totals wait for the next.
  const int64_t unexplained = std::max<int64_t>(t.held, 0) - observed;
  t.held += moved - observed;
  const int64_t release = std::min(unexplained, t.held);
  if (release > 0) Release(t, release);
}

std::shared_ptr<const SessionView> ViewOf(UsageTracker& t) {
  std::lock_guard lock(t.mu);
  if (!t.active) return nullptr;
  auto v = std::make_shared<SessionView>();
  v->StartedAt = t.startedAt;
  v->UploadBytes = t.up;
  v->DownloadBytes = t.down;
  v->ProxiedBytes = t.proxied;
  v->BilledBytes = RoundHalfAway(t.billed);
  v->NodeName = t.node;
  v->Rate = t.rate;
  return v;
}

std::optional<store::TrafficRecord> RecordOf(UsageTracker& t, int64_t ended_at) {
  std::lock_guard lock(t.mu);
  if (t.up + t.down == 0) return std::nullopt;
  return store::TrafficRecord{ended_at, t.up, t.down, RoundHalfAway(t.billed)};
}

std::vector<TrafficRecordView> HistoryView(const std::vector<store::TrafficRecord>& records) {
  std::vector<TrafficRecordView> out;
  size_t n = std::min(records.size(), store::kTrafficHistoryLimit);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records[i];
    out.push_back({r.At, r.Up, r.Down, r.Used(), r.Billed});
  }
  return out;
}

// --- Usage ---------------------------------------------------------------

void Usage::Start(const std::shared_ptr<ConnSession>& session) {
  StartTracker(session->Usage(), store::UnixSeconds(hub_.clock.Now()));
  auto view = ViewOf(session->Usage());
  session->Mutate([&](app::State& s) { s.Session = view; });
  // The watcher holds the session, so the counters it feeds outlive it.
  hub_.Spawn([this, session](const base::Context&) { watch(session); });
}

void Usage::watch(const std::shared_ptr<ConnSession>& session) {
  const base::ContextPtr& ctx = session->Context();
  base::Ticker ticker(hub_.clock, kUsagePoll);
  int failures = 0;
  int64_t proxied = 0;
  NodeList::TrafficWatch routes;
  while (ticker.Wait(*ctx)) {
    auto poll = hub_.WithTimeout(*ctx, kUsagePollLimit);
    auto snap = hub_.deps.Control->Connections(*poll);
    if (snap) {
      failures = 0;
      // Into this session's own counters: an answer that comes after the
      // session ended changes nothing anyone reads.
      ApplySnapshot(session->Usage(), &*snap);
      auto view = ViewOf(session->Usage());
      if (!view) continue;
      // Traffic through a node again: what was wrong no longer holds.
      const bool flowing = view->ProxiedBytes > proxied;
      proxied = view->ProxiedBytes;
      session->Mutate([&](app::State& s) {
        s.Session = view;
        if (flowing) s.Warning.clear();
      });
      // New connections tell which node the automatic group routes by now.
      if (!session->Ended()) hub_.nodes->NoteConnections(*poll, *snap, routes);
      continue;
    }
    // A poll cut short because the session ended says nothing about the
    // core: stop without counting it.
    if (session->Ended()) return;
    if (++failures >= kCoreGoneFailures && !hub_.deps.Core->Running()) {
      hub_.log.Error("内核已退出，自动断开", {{"err", snap.error()}});
      hub_.Spawn([this, session](const base::Context&) { hub_.conn->HandleCoreGone(session); });
      return;
    }
  }
}

void Usage::Finish(ConnSession& session) {
  if (!StopTracker(session.Usage())) return;
  if (auto rec = RecordOf(session.Usage(), store::UnixSeconds(hub_.clock.Now()))) {
    hub_.deps.Store->AppendTrafficRecord(*rec);
  }
  hub_.state.Mutate([](app::State& s) { s.Session.reset(); });
}

std::vector<TrafficRecordView> Usage::TrafficHistory() {
  std::vector<store::TrafficRecord> records;
  hub_.deps.Store->ReadJSON(store::kTrafficHistoryFile, records);
  return HistoryView(records);
}

void Usage::ClearTrafficHistory() { hub_.deps.Store->ClearTrafficHistory(); }

}  // namespace velquora::app
