/*
 * Copies the GeoIP database from src to target unless target already has the same size; contents
 * are not compared. Both sizes are read first, so an unreadable src fails before anything is
 * written. The copy is streamed in chunks through atomicfile::WriteFrom.
 */
#include "core/geoip.h"

#include <filesystem>
#include <fstream>

#include "atomicfile/atomicfile.h"
#include "base/utf8_path.h"

namespace velquora::core {

using base::Errorf;
using base::Fail;

namespace {

base::Result<uintmax_t> Size(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(base::UTF8Path(path), ec);
  if (ec) return Fail(base::Error(ec.message()));
  return n;
}

}  // namespace

base::Status EnsureGeoIP(const std::string& src, const std::string& target,
                         std::optional<logging::Logger> logger) {
  logging::Logger log = logger ? *logger : logging::Default();
  if (src == target) {
    // With one path for both there is nothing to copy; the file only has to exist and not be
    // empty.
    auto n = Size(target);
    if (!n || *n == 0) return Fail(Errorf("core: GeoIP 库不可用 ({})", target));
    return base::Ok();
  }
  auto src_size = Size(src);
  if (!src_size) return Fail(Errorf("core: 随包的 GeoIP 库不可用 ({}): {}", src, src_size.error()));
  if (auto have = Size(target); have && *have == *src_size) return base::Ok();

  std::ifstream in(base::UTF8Path(src), std::ios::binary);
  if (!in) return Fail(Errorf("core: 打开随包 GeoIP 库失败: {}", base::Error("open " + src + ": failed")));
  base::Status st = atomicfile::WriteFrom(
      target,
      [&](atomicfile::Writer& w) -> base::Status {
        std::string buf(256 * 1024, '\0');
        while (in) {
          in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
          // The last read usually falls short and sets the fail bit, so gcount() decides what is
          // written: 600 KiB goes out as 256, 256 and 88.
          std::streamsize got = in.gcount();
          if (got > 0) {
            if (auto s = w.Write(std::string_view(buf.data(), static_cast<size_t>(got))); !s) return s;
          }
        }
        if (in.bad()) return Fail(base::Error("read " + src + ": I/O error"));
        return base::Ok();
      },
      0644);
  if (!st) return Fail(Errorf("core: 安装 GeoIP 库失败: {}", st.error()));
  log.Info("已安装随包 GeoIP 库", {{"target", target}, {"size", static_cast<int64_t>(*src_size)}});
  return base::Ok();
}

}  // namespace velquora::core
