// The connection table behind /connections: every connection that got past
// its handshake and routing, with byte counters, its chain of outbounds and
// a way to close it. Totals count every byte since start, closed
// connections included.
//
// Written by the inbound handlers (counters from the relay loop), read and
// closed by the controller. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "standin_core/sock.h"

namespace velquora::standin {

struct ConnInfo {
  std::string type;  // "HTTP", "HTTPConnect", "Socks5"
  std::string source_ip;
  int source_port = 0;
  std::string host;  // destination as asked: a domain or an address
  int port = 0;
  std::vector<std::string> chains;
  std::string rule;
  std::string rule_payload;
};

class ConnTable;

class TrackedConn {
 public:
  const std::string& id() const { return id_; }
  void AddUpload(int64_t n);
  void AddDownload(int64_t n);
  int64_t upload() const { return upload_.load(); }
  int64_t download() const { return download_.load(); }

 private:
  friend class ConnTable;
  std::string id_;
  ConnInfo info_;
  std::string start_;
  Waker* waker_ = nullptr;
  ConnTable* table_ = nullptr;
  std::atomic<int64_t> upload_{0};
  std::atomic<int64_t> download_{0};
};

class ConnTable {
 public:
  // Lists the connection until Remove; `waker` closes it.
  std::shared_ptr<TrackedConn> Add(ConnInfo info, Waker* waker);
  void Remove(const std::string& id);

  // Closes every listed connection; returns how many.
  size_t CloseAll();
  bool Close(const std::string& id);

  size_t Count() const;
  nlohmann::json Snapshot() const;

 private:
  friend class TrackedConn;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TrackedConn>> conns_;
  std::vector<std::string> order_;  // ids in the order they were added
  std::atomic<int64_t> upload_total_{0};
  std::atomic<int64_t> download_total_{0};
};

std::string NewConnectionID();

}  // namespace velquora::standin
