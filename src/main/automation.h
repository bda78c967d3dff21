// A driver's way into the real page, for the demo's screenshot walk-through
// and the end-to-end tests: with VELQUORA_AUTOMATION naming a FIFO, every line
// written to it is run as a script in the page, exactly as if the user had
// typed and clicked (the page then calls the bridge, which calls App; nothing
// is faked). Each line may be answered on the FIFO named by
// VELQUORA_AUTOMATION with ".out" appended, when that exists: the script's
// window.__automationReply(text) writes one line there. A file named by
// VELQUORA_AUTOMATION_INIT is added as a script that runs at the start of the
// page, before the page's own (the launch benchmark hooks the first paint
// with it, where a script sent later could come too late).
//
// Only in builds that are not for deployment: a deployment build ignores the
// variable, so no outside process can reach into the page of a user's
// client.
#pragma once

#include "base/task_group.h"
#include "logging/logging.h"
#include "ui/window.h"

namespace velquora::main {

// Starts the reader on tasks when the build and the environment allow it.
void StartAutomation(ui::Window& window, base::TaskGroup& tasks, const logging::Logger& log);

}  // namespace velquora::main
