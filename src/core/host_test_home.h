// A home prepared for the core host's tests on either system, as the
// supervisor prepares it before it starts the host: the payload extracted
// (the test build's), a configuration whose controller listens on a free
// loopback port with the secret "s3cret", and the private log file the host
// writes to.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bundle/bundle.h"
#include "core/rewrite.h"
#include "core/test_profiles.h"
#include "platform/host_files.h"
#include "platform/known_folders.h"
#include "platform/loopback.h"
#include "support/temp_dir.h"

namespace velquora::core {

struct HostHome {
  std::string core, config, log;
  int port = 0;   // the controller's
  int mixed = 0;  // the mixed inbound's
};

// Fills `out` for `home`; a step that fails fails the calling test, so call
// it under ASSERT_NO_FATAL_FAILURE.
inline void PrepareHostHome(const testing::TempDir& home, HostHome& out) {
  ASSERT_TRUE(bundle::Extract(home.str(), "test"));
  out.core = (home / platform::CoreExeName()).string();
  out.config = (home / "config.yaml").string();
  out.log = (home / "core.log").string();
  auto port = platform::FreeLoopbackPort();
  auto mixed = platform::FreeLoopbackPort();
  ASSERT_TRUE(port && mixed);
  out.port = *port;
  out.mixed = *mixed;
  auto cfg = Rewrite(test_profiles::kMinimal, "127.0.0.1:" + std::to_string(out.port), "s3cret", out.mixed,
                     nullptr, nullptr);
  ASSERT_TRUE(cfg) << cfg.error().text();
  testing::WriteFileRaw(out.config, *cfg);
  ASSERT_TRUE(platform::CreatePrivateFile(out.log));
}

}  // namespace velquora::core
