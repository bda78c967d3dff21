/*
 * Binds the report's sources to live objects as callbacks, so each value is read when its callback
 * runs and not when the Source is built.
 */
#include "main/diag_source.h"

#include "app/app.h"
#include "core/supervisor.h"
#include "diag/diag.h"
#include "sysproxy/manager.h"

namespace velquora::main {

diag::Source DiagSource(app::App& app, const BuiltDeps& deps,
                        const std::shared_ptr<logging::Ring>& ring) {
  diag::Source src;
  // Captured by reference, so app must outlive the returned Source; the other callbacks hold their
  // own copies of the pointers.
  src.State = [&app] { return app.State(); };
  src.AppLog = [ring] { return ring ? ring->Snapshot() : std::vector<std::string>{}; };
  src.CoreLog = [core = deps.supervisor] { return core->RecentLog(); };
  src.ProxySettings = [proxy = deps.proxy] { return proxy->Current(); };
  return src;
}

base::Result<std::string> ExportDiagnostics(const paths::Layout& layout, app::App& app,
                                            const BuiltDeps& deps,
                                            const std::shared_ptr<logging::Ring>& ring) {
  return diag::Export(DiagSource(app, deps, ring), diag::DefaultDir(layout.LogDir));
}

}  // namespace velquora::main
