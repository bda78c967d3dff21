// The diagnostic export behind the page's "export diagnostics": the report
// reads App's state, the application log ring, the core's recent log and
// the current system proxy settings.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "diag/diag.h"
#include "logging/ring.h"
#include "main/build_deps.h"

namespace velquora::app {
class App;
}

namespace velquora::main {

// The report's four sources: App's state, the log ring, the supervisor's
// recent core output and the proxy manager's current settings.
diag::Source DiagSource(app::App& app, const BuiltDeps& deps,
                        const std::shared_ptr<logging::Ring>& ring);

// Writes the report into diag::DefaultDir of the log folder and returns its
// path.
base::Result<std::string> ExportDiagnostics(const paths::Layout& layout, app::App& app,
                                            const BuiltDeps& deps,
                                            const std::shared_ptr<logging::Ring>& ring);

}  // namespace velquora::main
