/*
 * On Windows both hooks are empty, and the quit callback is dropped uncalled.
 */
#include "main/desktop.h"

namespace velquora::main {

void WatchQuitSignals(std::function<void()>) {}

void FlushDesktopSettings() {}

}  // namespace velquora::main
