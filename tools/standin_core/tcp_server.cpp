/*
 * One thread accepts clients and hands each to its own task, which runs the handler. The loop, the
 * tasks and Stop share live_, the Wakers of current clients, under mu_. Stop works in stages:
 * accept loop first, then the handlers, and the listener last.
 */
#include "standin_core/tcp_server.h"

#include "standin_core/log_line.h"

namespace velquora::standin {

TCPServer::TCPServer(Listener listener, Handler handler)
    : listener_(std::move(listener)),
      handler_(std::move(handler)),
      address_(LocalAddress(listener_)),
      port_(LocalPort(listener_)) {}

TCPServer::~TCPServer() { Stop(); }

void TCPServer::Start() { accept_thread_ = std::thread([this] { AcceptLoop(); }); }

void TCPServer::Stop() {
  stop_.Wake();
  // Once this thread is joined live_ cannot grow, so the wake-up pass below misses no handler.
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard lock(mu_);
    for (Waker* w : live_) w->Wake();
  }
  handlers_.Wait();
  listener_.Close();
}

void TCPServer::AcceptLoop() {
  for (;;) {
    auto client = Accept(listener_, IOCtl{&stop_, std::nullopt});
    if (!client) {
      if (stop_.Woken()) return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      Log(Level::Warning, fmt::format("accept: {}", client.error().text()));
      stop_.SleepUntil(SteadyClock::now() + std::chrono::milliseconds(100));
      continue;
    }
    auto waker = std::make_shared<Waker>();
    {
      std::lock_guard lock(mu_);
      if (stop_.Woken()) return;
      live_.insert(waker.get());
    }
    auto sock = std::make_shared<Socket>(std::move(*client));
    bool started = handlers_.Start([this, sock, waker](const base::Context&) {
      handler_(std::move(*sock), waker.get());
      sock->Close();
      // The lambda still owns waker here, so live_ never holds a dangling pointer.
      std::lock_guard lock(mu_);
      live_.erase(waker.get());
    });
    if (!started) {
      {
        std::lock_guard lock(mu_);
        live_.erase(waker.get());
      }
      if (stop_.Woken()) return;
      Log(Level::Warning, "accept: no thread for a new connection, closing it");
    }
  }
}

}  // namespace velquora::standin
