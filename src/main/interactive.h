// The normal interactive run: instance lock, log, payload, components, App,
// window, bridge, tray, the start-up task, the message loop and the ordered
// shutdown. Called by Run once the layout is resolved.
//
// It ends the process itself (std::_Exit) after the exit actions: tasks that
// did not finish within their time limit may still touch App and its
// components, so none of them is destroyed. It returns only for a second
// launch that handed over to the running copy (status 0).
#pragma once

#include <ostream>

#include "paths/layout.h"

namespace velquora::main {

struct RunOptions {
  bool cleanup = false;
  bool start_hidden = false;
};

int RunInteractive(const paths::Layout& layout, const RunOptions& opts, std::ostream& err);

}  // namespace velquora::main
