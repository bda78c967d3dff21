// The tray's connect item: connect with the time a proxy-mode connect may
// take, twice over, and when the account cannot connect (expired, used up,
// banned) call on_unavailable - the entry shows the window there, so the
// user sees the page's account prompt instead of a silent failure.
#pragma once

#include <functional>

#include "logging/logging.h"

namespace velquora::app {
class App;
}

namespace velquora::main {

void ConnectFromTray(app::App& app, const std::function<void()>& on_unavailable,
                     const logging::Logger& log);

}  // namespace velquora::main
