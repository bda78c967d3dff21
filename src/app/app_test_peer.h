// Test access to App's write path, for tests that set up a state directly,
// and to what the connection shows of its attempts.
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
  void Mutate(Change&& change) {
    app_.hub_.state.Mutate(std::forward<Change>(change));
  }
  void tip(std::string_view t) { app_.hub_.state.Mutate(TipChange(t)); }
  // Connect calls that have not returned, counting those waiting for their
  // turn.
  size_t connectAttempts() { return app_.conn_.AttemptCount(); }
  // Exit-address requests waiting for the lookup under way.
  int exitLookupWaiters() { return app_.conn_.ExitLookupWaiters(); }
  // A lookup asked for because the node in use changed has not started yet.
  bool exitRecheckQueued() { return app_.conn_.RecheckQueued(); }

 private:
  App& app_;
};

}  // namespace velquora::app
