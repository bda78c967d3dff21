// Test access to App's private helpers, shared by the tests of this folder.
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
  void progress(std::string_view t) { app_.progress(t); }
  void fatal(std::string_view t) { app_.fatal(t); }
  void setConnProgress(std::string_view t) { app_.setConnProgress(t); }
  void tip(std::string_view t) { app_.tip(t); }
  base::TimePoint now() const { return app_.now(); }
  auto session() const { return app_.session(); }
  void setPanel(std::shared_ptr<panel::Client> c) { app_.setPanel(std::move(c)); }
  void setCredentials(store::Credentials c) { app_.setCredentials(std::move(c)); }
  void setEndpoints(endpoint::Endpoints e) { app_.setEndpoints(std::move(e)); }
  auto currentEndpoints() const { return app_.currentEndpoints(); }

 private:
  App& app_;
};

}  // namespace velquora::app
