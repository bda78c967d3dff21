#include "paths/layout.h"

#include <filesystem>
#include <vector>

#include "base/utf8_path.h"
#include "platform/known_folders.h"
#include "platform/path.h"

namespace velquora::paths {

namespace {

namespace fs = std::filesystem;

constexpr const char* kAppDirName = "Velquora";

// Creates dir and its missing parents. New directories get 0755 (less
// whatever the process umask removes); existing ones are left as they are.
base::Status MakeDirAll(const std::string& dir) {
  const fs::path target = base::UTF8Path(dir);
  std::vector<fs::path> created;
  for (fs::path cur = target; !cur.empty(); cur = cur.parent_path()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(cur, ec))) break;
    created.push_back(cur);
    if (cur == cur.parent_path()) break;
  }

  std::error_code ec;
  fs::create_directories(target, ec);
  if (!ec && !fs::is_directory(target, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    return base::Fail(base::Errorf("paths: 创建目录 {} 失败: {}", dir,
                                   base::Error("mkdir " + dir + ": " + ec.message())));
  }
  for (const fs::path& p : created) {
    std::error_code pec;
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove,
                    pec);
  }
  return base::Ok();
}

// The data folder holds the session, the cached profile, the logs and the
// web view's storage: only its owner may enter it. A folder that was open
// before (an older build made it 0755, and the web engine writes its files
// 0644) is closed, and what is already inside loses group and other access
// once; links are never followed. On Windows the per-user local app-data
// folder's access list already keeps others out.
void MakePrivate(const std::string& dir) {
#ifndef _WIN32
  const fs::path root = base::UTF8Path(dir);
  std::error_code ec;
  auto st = fs::symlink_status(root, ec);
  if (ec || !fs::is_directory(st)) return;
  constexpr auto kOthers = fs::perms::group_all | fs::perms::others_all;
  if ((st.permissions() & kOthers) == fs::perms::none) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code pec;
    auto s = it->symlink_status(pec);
    if (pec || fs::is_symlink(s)) continue;
    if ((s.permissions() & kOthers) == fs::perms::none) continue;
    fs::permissions(it->path(), kOthers, fs::perm_options::remove | fs::perm_options::nofollow, pec);
  }
#else
  (void)dir;
#endif
}

std::string ParentDir(const std::string& path) {
  return base::PathUTF8(base::UTF8Path(path).parent_path());
}

}  // namespace

std::string Layout::CoreExe() const { return platform::JoinPath(CoreHomeDir, platform::CoreExeName()); }
std::string Layout::CoreConfig() const { return platform::JoinPath(CoreHomeDir, "config.yaml"); }
std::string Layout::GeoIP() const { return platform::JoinPath(CoreHomeDir, "geoip.metadb"); }
std::string Layout::SysProxyState() const { return platform::JoinPath(DataDir, "sysproxy.json"); }

base::Result<Layout> ResolveFrom(const base::Result<std::string>& executable,
                                 const base::Result<std::string>& local_app_data) {
  if (!executable) {
    return base::Fail(base::Errorf("paths: 定位程序自身失败: {}", executable.error()));
  }
  // A link that cannot be resolved still names the directory we run from.
  std::string exe = platform::ResolveSymlinks(*executable).value_or(*executable);

  if (!local_app_data) {
    return base::Fail(base::Errorf("paths: 定位本地数据目录失败: {}", local_app_data.error()));
  }

  Layout l;
  l.DataDir = platform::JoinPath(*local_app_data, kAppDirName);
  l.InstallDir = ParentDir(exe);
  l.CoreHomeDir = platform::JoinPath(l.DataDir, "core");
  l.LogDir = platform::JoinPath(l.DataDir, "logs");

  for (const std::string* dir : {&l.DataDir, &l.CoreHomeDir, &l.LogDir}) {
    if (auto st = MakeDirAll(*dir); !st) return base::Fail(st.error());
  }
  MakePrivate(l.DataDir);
  return l;
}

base::Result<Layout> Resolve() {
  return ResolveFrom(platform::ExecutablePath(), platform::LocalAppDataDir());
}

}  // namespace velquora::paths
