/*
 * Carries out the file operations through the Win32 wide-character calls, converting each UTF-8
 * path just before use and reporting failures with the system's error code and the original path.
 * A File owns one handle, with INVALID_HANDLE_VALUE meaning closed; Write, Sync and Close answer
 * ERROR_INVALID_HANDLE in that state. New content goes through Write, Sync and Close before
 * RenameReplace puts it under its final name. MkdirAll relies on RootLength to know where its
 * climb through the parents must stop.
 */
#include <windows.h>

#include <utility>

#include "platform/file_ops.h"
#include "platform/sys_error.h"

namespace velquora::platform {
namespace {

const HANDLE kInvalid = INVALID_HANDLE_VALUE;

// Converts in two passes, the first only measuring. The length is passed explicitly, so n counts
// no terminator; an empty input or a failed measurement gives an empty string.
std::wstring WidePath(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the root part that cannot be created: "C:\", "\\server\share\",
// "\\?\C:\" or a leading separator.
size_t RootLength(const std::string& p) {
  // The prefix is skipped and the rest measured on its own: "\\?\C:\x" gives 4 + 3 = 7.
  if (p.rfind("\\\\?\\", 0) == 0) {
    std::string rest = p.substr(4);
    size_t r = RootLength(rest);
    return 4 + r;
  }
  // "C:\x" gives 3, while the drive-relative "C:x" gives 2.
  if (p.size() >= 2 && p[1] == ':') return (p.size() >= 3 && IsSeparator(p[2])) ? 3 : 2;
  if (p.size() >= 2 && IsSeparator(p[0]) && IsSeparator(p[1])) {
    // \\server\share\ .
    size_t server_end = p.find_first_of("\\/", 2);
    if (server_end == std::string::npos) return p.size();
    // In "\\srv\share\x" the server ends at 5 and the share at 11, so the root is 12 characters
    // long. Without a separator after the share, the whole path is root.
    size_t share_end = p.find_first_of("\\/", server_end + 1);
    return share_end == std::string::npos ? p.size() : share_end + 1;
  }
  if (!p.empty() && IsSeparator(p[0])) return 1;
  return 0;
}

}  // namespace

File::~File() {
  if (handle_ != kInvalid) CloseHandle(handle_);
}

File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, kInvalid)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ != kInvalid) CloseHandle(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, kInvalid);
  }
  return *this;
}

base::Result<File> File::CreateExclusive(const std::string& path) {
  // Delete sharing is not granted, so the file can't be renamed or deleted while this handle is
  // open: Close must come before RenameReplace.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == kInvalid) return base::Fail(LastSysError("打开", path));
  File f;
  f.path_ = path;
  f.handle_ = h;
  return f;
}

bool File::is_open() const { return handle_ != kInvalid; }

base::Status File::Write(std::string_view data) {
  if (handle_ == kInvalid) return base::Fail(SysErrorFromCode(ERROR_INVALID_HANDLE, "写入", path_));
  while (!data.empty()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes rounds of 1, 1 and 0.5.
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(handle_, data.data(), chunk, &done, nullptr)) {
      return base::Fail(LastSysError("写入", path_));
    }
    data.remove_prefix(done);
  }
  return base::Ok();
}

base::Status File::Sync() {
  if (handle_ == kInvalid) return base::Fail(SysErrorFromCode(ERROR_INVALID_HANDLE, "同步到磁盘", path_));
  if (!FlushFileBuffers(handle_)) return base::Fail(LastSysError("同步到磁盘", path_));
  return base::Ok();
}

base::Status File::Close() {
  if (handle_ == kInvalid) return base::Fail(SysErrorFromCode(ERROR_INVALID_HANDLE, "关闭", path_));
  // Marked closed before the call, so the destructor won't close the handle a second time even
  // when this fails.
  HANDLE h = std::exchange(handle_, kInvalid);
  if (!CloseHandle(h)) return base::Fail(LastSysError("关闭", path_));
  return base::Ok();
}

bool IsExistCode(int code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

base::Status Chmod(const std::string& path, int perm) {
  std::wstring w = WidePath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return base::Fail(LastSysError("设置权限", path));
  // Only the read-only bit changes and the other attributes are kept: 0644 clears it, 0444 sets
  // it.
  DWORD want = (perm & 0200) ? (attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
                             : (attrs | FILE_ATTRIBUTE_READONLY);
  if (want == attrs) return base::Ok();
  if (!SetFileAttributesW(w.c_str(), want)) return base::Fail(LastSysError("设置权限", path));
  return base::Ok();
}

base::Status RenameReplace(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a copy
  // and delete.
  if (!MoveFileExW(WidePath(from).c_str(), WidePath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(LastSysError("重命名", from + " " + to));
  }
  return base::Ok();
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  // Sharing delete lets a writer replace the file while we read it; we keep
  // reading the old content through our handle.
  HANDLE h = CreateFileW(WidePath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == kInvalid) return base::Fail(LastSysError("打开", path));
  std::string out;
  LARGE_INTEGER size{};
  // Only a hint to save reallocations; the loop below decides where the content ends.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      // Taken before CloseHandle, which could replace the thread's last error.
      base::Error err = LastSysError("读取", path);
      CloseHandle(h);
      return base::Fail(err);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

base::Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(WidePath(path).c_str())) return base::Fail(LastSysError("删除", path));
  return base::Ok();
}

// Creates parents first by recursion. perm is only handed down: with null security attributes, a
// new directory gets its access rights from its parent.
base::Status MkdirAll(const std::string& path, int perm) {
  if (path.empty()) return base::Fail(SysErrorFromCode(ERROR_PATH_NOT_FOUND, "创建目录", path));
  std::wstring w = WidePath(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return base::Ok();
    return base::Fail(SysErrorFromCode(ERROR_DIRECTORY, "创建目录", path));
  }
  const size_t root = RootLength(path);
  size_t end = path.size();
  while (end > root && IsSeparator(path[end - 1])) --end;
  // Only the root is left and it was not found above, as with a drive that doesn't exist, so there
  // is nothing to create.
  if (end <= root) {
    return base::Fail(SysErrorFromCode(ERROR_PATH_NOT_FOUND, "创建目录", path));
  }
  // Finds where the last element starts. For "C:\a\b\", root is 3, end is 6 and sep is 5, so the
  // parent is "C:\a"; for "C:\a", sep stops at the root and no parent is made.
  size_t sep = end;
  while (sep > root && !IsSeparator(path[sep - 1])) --sep;
  if (sep > root) {
    size_t parent_end = sep;
    while (parent_end > root && IsSeparator(path[parent_end - 1])) --parent_end;
    if (auto st = MkdirAll(path.substr(0, parent_end), perm); !st) return st;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) {
    DWORD err = GetLastError();
    // Another process may have created it since the first check; that counts as success only if it
    // is a directory.
    if (err == ERROR_ALREADY_EXISTS) {
      attrs = GetFileAttributesW(w.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return base::Ok();
    }
    return base::Fail(SysErrorFromCode(static_cast<int>(err), "创建目录", path));
  }
  return base::Ok();
}

}  // namespace velquora::platform
