// Test access to App's write path, for tests that set up a state directly.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "app/app.h"

namespace velquora::app {

class AppTestPeer {
 public:
  explicit AppTestPeer(App& app) : app_(app) {}

  template <typename Change>
  void mutate(Change&& change) {
    app_.mutate(std::forward<Change>(change));
  }
  void tip(std::string_view t) { app_.tip(t); }

 private:
  App& app_;
};

}  // namespace velquora::app
