// Shared fixture for the store tests: a data directory, a private
// configuration directory for the per-user key, and a manual clock.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/store.h"
#include "support/temp_dir.h"

namespace velquora::store {

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    ::setenv("XDG_CONFIG_HOME", config_.str().c_str(), 1);
    store_ = std::make_unique<Store>(data_.str(), std::nullopt, clock_);
  }
  ~StoreTest() override { ::unsetenv("XDG_CONFIG_HOME"); }

  std::filesystem::path File(std::string_view name) const { return data_ / std::string(name); }
  std::string Read(std::string_view name) const {
    return velquora::testing::ReadFileOrEmpty(File(name));
  }
  void Write(std::string_view name, const std::string& data) const {
    velquora::testing::WriteFileRaw(File(name), data);
  }
  int64_t Now() { return UnixSeconds(clock_.Now()); }

  velquora::testing::TempDir data_;
  velquora::testing::TempDir config_;
  base::ManualClock clock_;
  std::unique_ptr<Store> store_;
};

}  // namespace velquora::store
