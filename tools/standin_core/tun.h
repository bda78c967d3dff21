// Emulation of the virtual adapter ("tun" mode). Nothing is created: the
// adapter is reported enabled in /configs after a delay, or fails with the
// core's error line, as the environment variable VQ_STANDIN_TUN asks:
//   unset or "ok"      enabled at once
//   "ok:<ms>"          enabled after <ms> milliseconds
//   "fail:<reason>"    "Start TUN listening error: <reason>", never enabled
// Only this program reads the variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "standin_core/config.h"

namespace velquora::standin {

struct TUNBehaviour {
  bool fail = false;
  std::chrono::milliseconds delay{0};
  std::string reason;
};

// Reads the variable's text; nullopt when it is malformed.
std::optional<TUNBehaviour> ParseTUNBehaviour(const char* text);

class TUNEmulator {
 public:
  TUNEmulator(TUNConfig cfg, TUNBehaviour behaviour);
  ~TUNEmulator();

  // Asks for the adapter on or off, as the configuration or PATCH /configs do.
  void SetEnable(bool on);
  TUNConfig Current();

 private:
  void Worker();

  std::mutex mu_;
  std::condition_variable cv_;
  TUNConfig cfg_;  // cfg_.enable is what /configs reports
  TUNBehaviour behaviour_;
  bool wanted_ = false;
  uint64_t generation_ = 0;  // bumped by every request; a pending start checks it
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace velquora::standin
