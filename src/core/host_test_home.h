// A home prepared for the core host's tests on either system, as the
// supervisor prepares it before it starts the host: the payload extracted
// (the test build's), a configuration whose controller listens on a free
// loopback port with the secret "s3cret", and the private log file the host
// writes to; and the launch that waits for the host's core to listen there.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "bundle/bundle.h"
#include "core/rewrite.h"
#include "core/supervisor.h"
#include "core/test_profiles.h"
#include "platform/host_files.h"
#include "platform/known_folders.h"
#include "platform/loopback.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velquora::core {

struct HostHome {
  std::string core, config, log;
  int port = 0;   // the controller's
  int mixed = 0;  // the mixed inbound's
};

// Picks free controller and mixed ports for `out` and writes the
// configuration for them; false when either step fails.
inline bool PickHostPorts(HostHome& out) {
  auto port = platform::FreeLoopbackPort();
  auto mixed = platform::FreeLoopbackPort();
  if (!port || !mixed) return false;
  auto cfg = Rewrite(test_profiles::kMinimal, "127.0.0.1:" + std::to_string(*port), "s3cret", *mixed,
                     nullptr, nullptr);
  if (!cfg) return false;
  testing::WriteFileRaw(out.config, *cfg);
  out.port = *port;
  out.mixed = *mixed;
  return true;
}

// Fills `out` for `home`; a step that fails fails the calling test, so call
// it under ASSERT_NO_FATAL_FAILURE.
inline void PrepareHostHome(const testing::TempDir& home, HostHome& out) {
  ASSERT_TRUE(bundle::Extract(home.str(), "test"));
  out.core = (home / platform::CoreExeName()).string();
  out.config = (home / "config.yaml").string();
  out.log = (home / "core.log").string();
  ASSERT_TRUE(PickHostPorts(out));
  ASSERT_TRUE(platform::CreatePrivateFile(out.log));
}

// Launches the host through `launch` (which returns a
// Result<unique_ptr<ElevatedProcess>>) and waits until its core reports its
// controller on out.port. The ports were picked free before the core binds
// them, and on a busy machine another program can take one in between: as
// the supervisor does, a core that found its port taken is started again on
// new ports, written to `out` with an empty log.
template <typename Launch>
auto LaunchListening(HostHome& out, const Launch& launch) -> decltype(launch()) {
  using namespace std::chrono_literals;
  for (int attempt = 1;; ++attempt) {
    auto host = launch();
    if (!host) return host;
    const std::string listening = "RESTful API listening at: 127.0.0.1:" + std::to_string(out.port);
    testing::WaitUntil(
        [&] {
          std::string log = testing::ReadFileOrEmpty(out.log);
          return log.find(listening) != std::string::npos || ReportsPortTaken(log);
        },
        20s, 20ms);
    if (attempt == 3 || !ReportsPortTaken(testing::ReadFileOrEmpty(out.log))) return host;
    // The host ends with its core.
    EXPECT_TRUE((*host)->WaitFor(5000ms));
    std::error_code ec;
    std::filesystem::remove(out.log, ec);
    if (!PickHostPorts(out) || !platform::CreatePrivateFile(out.log))
      return base::Fail(base::Error("换端口失败"));
  }
}

}  // namespace velquora::core
