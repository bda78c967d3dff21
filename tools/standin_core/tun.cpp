/*
 * A worker thread plays the adapter's start: SetEnable records a request and bumps generation_,
 * and the worker answers it with a log line and, on success, by setting cfg_.enable. Current
 * returns a copy of that state. Everything they share is guarded by mu_.
 */
#include "standin_core/tun.h"

#include <cstdlib>

#include "standin_core/log_line.h"

namespace velquora::standin {

std::optional<TUNBehaviour> ParseTUNBehaviour(const char* text) {
  TUNBehaviour b;
  if (text == nullptr || *text == '\0') return b;
  std::string_view t(text);
  if (t == "ok") return b;
  if (t.starts_with("ok:")) {
    std::string_view ms = t.substr(3);
    // Nine digits at most keep value within 999999999, which fits a 32-bit long; "ok:" without
    // digits is malformed.
    if (ms.empty() || ms.size() > 9) return std::nullopt;
    long value = 0;
    for (char c : ms) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    b.delay = std::chrono::milliseconds(value);
    return b;
  }
  if (t.starts_with("fail:")) {
    b.fail = true;
    b.reason = std::string(t.substr(5));
    return b;
  }
  return std::nullopt;
}

TUNEmulator::TUNEmulator(TUNConfig cfg, TUNBehaviour behaviour) : cfg_(std::move(cfg)), behaviour_(std::move(behaviour)) {
  bool on = cfg_.enable;
  // A configured adapter starts as off and goes through SetEnable, so the delay or failure applies
  // to it too.
  cfg_.enable = false;
  worker_ = std::thread([this] { Worker(); });
  if (on) SetEnable(true);
}

TUNEmulator::~TUNEmulator() {
  {
    // Setting the flag under mu_ keeps the worker from missing the notify between testing its
    // condition and sleeping.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
}

void TUNEmulator::SetEnable(bool on) {
  std::lock_guard lock(mu_);
  // Asking again after a failure tries (and fails) again, as a real start would.
  if (on == wanted_ && !(on && behaviour_.fail)) return;
  wanted_ = on;
  ++generation_;
  // Off shows at once, while on waits for the worker.
  if (!on) cfg_.enable = false;
  cv_.notify_all();
}

TUNConfig TUNEmulator::Current() {
  std::lock_guard lock(mu_);
  return cfg_;
}

void TUNEmulator::Worker() {
  std::unique_lock lock(mu_);
  uint64_t handled = 0;
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || generation_ != handled; });
    if (stop_) return;
    // Requests made before the worker wakes collapse into the latest: if generation_ went from 1
    // to 3, only the current wanted_ is acted on.
    handled = generation_;
    if (!wanted_) {
      Log(Level::Info, "[TUN] stopped");
      continue;
    }
    if (behaviour_.fail) {
      Log(Level::Error, "Start TUN listening error: " + behaviour_.reason);
      continue;
    }
    // A newer request (off, or on again) supersedes this pending start.
    if (cv_.wait_for(lock, behaviour_.delay, [&] { return stop_ || generation_ != handled; })) continue;
    // mu_ has been held since the wait ended, so no later off can be overwritten here.
    cfg_.enable = true;
    std::string device = cfg_.device.empty() ? "standin-tun" : cfg_.device;
    Log(Level::Info, fmt::format("[TUN] Tun adapter listening at: {}(emulated), stack: {}", device, cfg_.stack));
  }
}

}  // namespace velquora::standin
