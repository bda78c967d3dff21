/*
 * Keeps the App's state and the locked helpers its operations share. A change runs in mutate under
 * state_mu_, and the copy taken there reaches the listeners after the lock is released, so a
 * listener may call back in. Session fields sit behind their own lock and are handed out as
 * copies, while background tasks run in tasks_ until Close.
 */
#include "app/app.h"

namespace velquora::app {

std::shared_ptr<App> App::New(Deps deps) {
  return std::shared_ptr<App>(new App(std::move(deps)));
}

// log_ and clock_ are built from deps_, not from the moved-from parameter, so deps_ must stay
// declared ahead of both.
App::App(Deps deps)
    : deps_(std::move(deps)),
      log_((deps_.Logger ? *deps_.Logger : logging::Default()).With("component", "app")),
      clock_(deps_.Clock ? deps_.Clock : &base::SystemClock()) {}

app::State App::State() const {
  std::shared_lock lock(state_mu_);
  return state_;
}

std::function<void()> App::Subscribe(Listener listener) {
  if (!listener) return [] {};
  app::State snapshot;
  uint64_t id;
  auto slot = std::make_shared<const Listener>(std::move(listener));
  {
    // Adding the slot and copying the state under one lock lets no change fall between them. The
    // first call then runs unlocked, so another thread's change may arrive before it; Revision
    // tells which is newer.
    std::unique_lock lock(state_mu_);
    id = ++next_id_;
    listeners_.push_back(slot);
    ids_[id] = listeners_.size() - 1;
    snapshot = state_;
  }
  (*slot)(snapshot);
  return [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->unsubscribe(id);
  };
}

void App::unsubscribe(uint64_t id) {
  std::unique_lock lock(state_mu_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return;
  // Emptied, not erased: erasing would shift the later slots and leave wrong indexes in ids_. A
  // notify already running holds its own pointer and may still call this listener.
  listeners_[it->second].reset();
  ids_.erase(it);
}

std::vector<App::ListenerSlot> App::listenersLocked() const {
  std::vector<ListenerSlot> out;
  out.reserve(ids_.size());
  for (const auto& l : listeners_) {
    if (l) out.push_back(l);
  }
  return out;
}

void App::notify(const app::State& snapshot, const std::vector<ListenerSlot>& listeners) const {
  for (const auto& l : listeners) (*l)(snapshot);
}

void App::progress(std::string_view text) {
  mutate([&](app::State& s) {
    s.Progress = text;
    s.Error.clear();
    s.Retryable = false;
  });
}

void App::fatal(std::string_view text) {
  mutate([&](app::State& s) {
    s.Phase = Phase::Fatal;
    s.Progress.clear();
    s.Error = text;
    s.Retryable = false;
  });
}

void App::setConnProgress(std::string_view text) {
  mutate([&](app::State& s) { s.ConnProgress = text; });
}

void App::tip(std::string_view text) {
  mutate([&](app::State& s) {
    s.TipSeq++;
    s.Tip = text;
  });
}

base::TimePoint App::now() const {
  std::shared_ptr<panel::Client> client;
  {
    std::shared_lock lock(session_mu_);
    client = panel_;
  }
  return client ? client->Now() : clock_->Now();
}

std::pair<std::shared_ptr<panel::Client>, store::Credentials> App::session() const {
  std::shared_lock lock(session_mu_);
  return {panel_, creds_};
}

void App::setPanel(std::shared_ptr<panel::Client> client) {
  std::unique_lock lock(session_mu_);
  panel_ = std::move(client);
}

void App::setCredentials(store::Credentials creds) {
  std::unique_lock lock(session_mu_);
  creds_ = std::move(creds);
}

void App::setEndpoints(endpoint::Endpoints endpoints) {
  std::unique_lock lock(session_mu_);
  endpoints_ = std::move(endpoints);
}

endpoint::Endpoints App::currentEndpoints() const {
  std::shared_lock lock(session_mu_);
  return endpoints_;
}

}  // namespace velquora::app

namespace velquora::app {

App::~App() { Close(); }

void App::Close() {
  // Cancel comes first, or Wait would sit out tasks that run until their context ends.
  tasks_.Cancel();
  tasks_.Wait();
}

bool App::spawn(std::function<void(const base::Context&)> fn) { return tasks_.Start(std::move(fn)); }

base::ContextPtr App::withTimeout(const base::Context& parent, base::Duration d) {
  // parent must already be owned by a shared_ptr, as shared_from_this needs.
  auto p = std::const_pointer_cast<base::Context>(parent.shared_from_this());
  return base::Context::WithTimeout(p, d, *clock_);
}

}  // namespace velquora::app
