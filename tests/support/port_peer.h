// A child program that listens on a port picked for it and told on its
// command line (its output dropped), killed and reaped when the test ends.
//
// The port is free when picked but not reserved: on a busy machine another
// program may take it before the child binds it. The child then exits (or
// the port answers for that other program), so it counts as up only once it
// is the child itself that listens (Linux: the child's own socket in this
// network namespace's tables; Windows, which cannot tell, a connection that
// is accepted while the child still runs), and it is started again on a new
// port, three times at most.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/net_address.h"
#include "platform/process.h"
#include "platform/tcp.h"
#include "support/wait_until.h"
#ifndef _WIN32
#include "support/proc_posix.h"
#endif

namespace velquora::testing {

class PortPeer {
 public:
  // The child's arguments for a given port.
  using ArgsFor = std::function<std::vector<std::string>(int port)>;

  // ip: the loopback address the child listens on ("127.0.0.1" or "::1");
  // limit: how long one start may take to listen (a fail-safe).
  PortPeer(std::string exe, const ArgsFor& args_for, std::string ip,
           std::chrono::milliseconds limit = std::chrono::seconds(10))
      : ip_(std::move(ip)) {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      Stop();
      {
        auto l = platform::ListenTCP(base::JoinHostPort(ip_, "0"));
        port_ = l ? (*l)->Port() : 0;
      }
      platform::ProcessOptions launch;
      launch.exe = exe;
      launch.args = args_for(port_);
      launch.output = platform::ProcessOptions::Output::Null;
      auto p = platform::StartProcess(launch);
      EXPECT_TRUE(p.has_value()) << p.error().text();
      if (!p) return;
      proc_ = std::move(*p);
      ready_ = WaitListening(limit);
    }
  }
  ~PortPeer() { Stop(); }
  PortPeer(const PortPeer&) = delete;
  PortPeer& operator=(const PortPeer&) = delete;

  // Whether the child came up listening on port().
  bool Ready() const { return ready_; }
  int port() const { return port_; }

 private:
  bool WaitListening(std::chrono::milliseconds limit) {
    bool ours = false;
    WaitUntil(
        [&] {
#ifdef _WIN32
          auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
          ours = platform::DialTCP(*ctx, base::JoinHostPort(ip_, std::to_string(port_))).has_value();
#else
          ours = ListensOn(proc_->pid(), port_);
#endif
          return ours || proc_->Exited();
        },
        limit, std::chrono::milliseconds(10));
    return ours && !proc_->Exited();
  }
  void Stop() {
    if (proc_) {
      (void)proc_->Kill();
      (void)proc_->Wait();
      proc_.reset();
    }
  }

  std::string ip_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<platform::Process> proc_;
};

}  // namespace velquora::testing
