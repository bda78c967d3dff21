#include "main/automation.h"

namespace velquora::main {

// The Windows build has no automation channel.
void StartAutomation(ui::Window&, base::TaskGroup&, const logging::Logger&) {}

}  // namespace velquora::main
