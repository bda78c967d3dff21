#include "main/diag_source.h"

namespace velquora::main {

base::Result<std::string> ExportDiagnostics(const paths::Layout&, app::App&, const BuiltDeps&,
                                            const std::shared_ptr<logging::Ring>&) {
  return base::Fail(base::Error("diag: 暂不支持导出诊断报告"));
}

}  // namespace velquora::main
