// Hub: what the components of App share - the Deps, the logger, the clock,
// the state store and App's background task group - and how they reach one
// another. Built first and destroyed last by App; the components hold a
// reference to it and never outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/deps.h"
#include "app/state_store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "logging/logging.h"

namespace velquora::app {

class Connection;
class NodeList;
class Account;
class Shop;
class Usage;

struct Hub {
  explicit Hub(Deps d)
      : deps(std::move(d)),
        log((deps.Logger ? *deps.Logger : logging::Default()).With("component", "app")),
        clock(deps.Clock ? *deps.Clock : base::SystemClock()) {}

  const Deps deps;
  const logging::Logger log;
  base::Clock& clock;
  StateStore state;
  // Tasks that belong to no account session (connection watchers, node
  // tests' workers, cool-downs, exit-address lookups); canceled and joined
  // by App::Close.
  base::TaskGroup tasks;

  // Set by App once every component exists.
  Connection* conn = nullptr;
  NodeList* nodes = nullptr;
  Account* account = nullptr;
  Shop* shop = nullptr;
  Usage* usage = nullptr;

  app::State Snapshot() const { return state.Snapshot(); }
  // Starts fn on App's task group; false once App is closing.
  bool Spawn(std::function<void(const base::Context&)> fn) { return tasks.Start(std::move(fn)); }
  // A context ending after d on App's clock (or with parent).
  base::ContextPtr WithTimeout(const base::Context& parent, base::Duration d) {
    return base::Context::WithTimeout(parent, d, clock);
  }
};

// Changes that several components publish, for Mutate.
// Progress = text, Error emptied, Retryable false; Phase stays.
inline auto ProgressChange(std::string_view text) {
  return [t = std::string(text)](app::State& s) {
    s.Progress = t;
    s.Error.clear();
    s.Retryable = false;
  };
}
// Phase "fatal", Progress emptied, Error = text, Retryable false.
inline auto FatalChange(std::string_view text) {
  return [t = std::string(text)](app::State& s) {
    s.Phase = Phase::Fatal;
    s.Progress.clear();
    s.Error = t;
    s.Retryable = false;
  };
}
// A new tip: TipSeq + 1 and Tip = text, so a repeated text shows again.
inline auto TipChange(std::string_view text) {
  return [t = std::string(text)](app::State& s) {
    s.TipSeq++;
    s.Tip = t;
  };
}

}  // namespace velquora::app
