/*
 * Keeps the live connections and their byte counts, and renders them as JSON. The map and the
 * order list change together under one mutex, while the byte counters are atomics that the relay
 * updates without it. Closing only wakes a connection's handler; the entry stays listed until
 * Remove is called.
 */
#include "standin_core/conn_table.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "standin_core/log_line.h"

namespace velquora::standin {

namespace {

std::string NowRfc3339Nano() { return Rfc3339Utc(std::chrono::system_clock::now(), true); }

}  // namespace

std::string NewConnectionID() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a, b;
  {
    std::lock_guard lock(mu);
    a = rng();
    b = rng();
  }
  // Bits 12 to 15 of a become 4 and print as the first digit of the third group.
  a = (a & ~0xF000ULL) | 0x4000ULL;                         // version 4
  // The top two bits of b become 10, so the fourth group starts with 8, 9, a or b.
  b = (b & ~(0xC0ULL << 56)) | (0x80ULL << 56);             // variant 1
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff, b >> 48,
                     b & 0xffffffffffffULL);
}

void TrackedConn::AddUpload(int64_t n) {
  upload_ += n;
  table_->upload_total_ += n;
}

void TrackedConn::AddDownload(int64_t n) {
  download_ += n;
  table_->download_total_ += n;
}

// The entry is filled before the lock is taken, so no reader sees it half built. The waker is not
// owned and must stay valid until Remove.
std::shared_ptr<TrackedConn> ConnTable::Add(ConnInfo info, Waker* waker) {
  auto c = std::make_shared<TrackedConn>();
  c->id_ = NewConnectionID();
  c->info_ = std::move(info);
  c->start_ = NowRfc3339Nano();
  c->waker_ = waker;
  c->table_ = this;
  std::lock_guard lock(mu_);
  conns_[c->id_] = c;
  order_.push_back(c->id_);
  return c;
}

void ConnTable::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  conns_.erase(id);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
}

// The count includes connections woken earlier that have not removed themselves yet.
size_t ConnTable::CloseAll() {
  std::lock_guard lock(mu_);
  // Waking is enough: each handler closes its sockets and removes itself.
  for (auto& [id, c] : conns_) c->waker_->Wake();
  return conns_.size();
}

bool ConnTable::Close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = conns_.find(id);
  if (it == conns_.end()) return false;
  // Waking under the lock keeps a concurrent Remove from finishing while the waker is in use.
  it->second->waker_->Wake();
  return true;
}

size_t ConnTable::Count() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

nlohmann::json ConnTable::Snapshot() const {
  std::lock_guard lock(mu_);
  auto list = nlohmann::json::array();
  for (const auto& id : order_) {
    // at() would throw if order_ held an id that conns_ lacks.
    const TrackedConn& c = *conns_.at(id);
    const ConnInfo& i = c.info_;
    // The host fills exactly one of two fields: an address goes to destinationIP, a domain to
    // host.
    bool ip = IsIPLiteral(i.host);
    nlohmann::json metadata = {
        {"network", "tcp"},
        {"type", i.type},
        {"sourceIP", i.source_ip},
        {"sourcePort", std::to_string(i.source_port)},
        {"destinationIP", ip ? i.host : ""},
        {"destinationPort", std::to_string(i.port)},
        {"host", ip ? "" : i.host},
    };
    list.push_back({{"id", c.id_},
                    {"metadata", std::move(metadata)},
                    {"upload", c.upload()},
                    {"download", c.download()},
                    {"start", c.start_},
                    {"chains", i.chains},
                    {"rule", i.rule},
                    {"rulePayload", i.rule_payload}});
  }
  return nlohmann::json{{"downloadTotal", download_total_.load()},
                        {"uploadTotal", upload_total_.load()},
                        {"connections", std::move(list)},
                        {"memory", 0}};
}

}  // namespace velquora::standin
