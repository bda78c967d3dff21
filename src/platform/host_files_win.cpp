#include <windows.h>
#include <sddl.h>

#include <string>

#include "crypto/crypto.h"
#include "platform/host_files.h"
#include "platform/sys_error.h"
#include "platform/utf16_win.h"

namespace velquora::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// Closes the handle on scope exit unless released. The empty value is INVALID_HANDLE_VALUE, which
// is what CreateFileW returns on failure, not null.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE v) : h(v) {}
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE release() {
    HANDLE v = h;
    h = INVALID_HANDLE_VALUE;
    return v;
  }
};

// Opens without following a reparse point at the last element and refuses
// anything that is not a plain file.
Result<HANDLE> OpenPlain(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  HANDLE h = CreateFileW(Widen(path).c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysError("打开", path));
  Handle guard(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(LastSysError("查询", path));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return Fail(Error("拒绝跟随符号链接: " + path));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY || GetFileType(h) != FILE_TYPE_DISK) {
    return Fail(Error("不是普通文件: " + path));
  }
  if (info.nNumberOfLinks != 1) return Fail(Error("文件有多个硬链接: " + path));
  return guard.release();
}

Status WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(h, data.data(), chunk, &done, nullptr)) return Fail(LastSysError("写入", path));
    data.remove_prefix(done);
  }
  return base::Ok();
}

Result<std::string> ReadAll(HANDLE h, size_t limit, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) return Fail(LastSysError("读取", path));
    if (n == 0) return out;
    if (out.size() + n > limit) return Fail(Error("文件过大: " + path));
    out.append(buf, n);
  }
}

class WinHostLog : public HostLog {
 public:
  WinHostLog(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinHostLog() override { CloseHandle(h_); }
  Status Truncate() override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h_)) {
      return Fail(LastSysError("截断", path_));
    }
    return base::Ok();
  }
  Status Append(std::string_view text) override {
    LARGE_INTEGER zero{};
    SetFilePointerEx(h_, zero, nullptr, FILE_END);
    return WriteAll(h_, text, path_);
  }
  intptr_t native() const override { return reinterpret_cast<intptr_t>(h_); }

 private:
  HANDLE h_;
  std::string path_;
};

class WinPrivateDir : public PrivateDir {
 public:
  explicit WinPrivateDir(std::string path) : path_(std::move(path)) {}
  ~WinPrivateDir() override {
    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(Widen(path_ + "\\*").c_str(), &fd);
    if (f != INVALID_HANDLE_VALUE) {
      do {
        std::wstring n = fd.cFileName;
        if (n == L"." || n == L"..") continue;
        DeleteFileW((Widen(path_) + L"\\" + n).c_str());
      } while (FindNextFileW(f, &fd));
      FindClose(f);
    }
    RemoveDirectoryW(Widen(path_).c_str());
  }
  const std::string& path() const override { return path_; }
  Status WriteFile(const std::string& name, std::string_view data) override {
    std::string full = path_ + "\\" + name;
    if (name.empty() || name.find_first_of("\\/:") != std::string::npos) {
      return Fail(Error("文件名无效: " + name));
    }
    HANDLE h = CreateFileW(Widen(full).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail(LastSysError("创建", full));
    Handle guard(h);
    return WriteAll(h, data, full);
  }

 private:
  std::string path_;
};

// A file in a private directory, open without write or delete sharing for
// as long as this object lives.
class HeldImage : public ExecImage {
 public:
  HeldImage(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HeldImage() override { CloseHandle(h_); }
  Result<std::string> Read() const override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN)) return Fail(LastSysError("定位", path_));
    return ReadAll(h_, static_cast<size_t>(1) << 31, path_);
  }
  intptr_t native() const override { return reinterpret_cast<intptr_t>(h_); }
  const std::string& path() const override { return path_; }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

int InvokingUser() { return -1; }

Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  // Sharing only reads makes the open fail while someone has the file open for writing, and keeps
  // new writers out until the read is done.
  auto h = OpenPlain(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  if (!h) return Fail(h.error());
  Handle guard(*h);
  return ReadAll(*h, limit, path);
}

Status CreatePrivateFile(const std::string& path) {
  auto h = OpenPlain(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     OPEN_ALWAYS);
  if (!h) return Fail(h.error());
  Handle guard(*h);
  if (!SetEndOfFile(*h)) return Fail(LastSysError("截断", path));
  return base::Ok();
}

Result<std::unique_ptr<HostLog>> OpenHostLog(const std::string& path, int) {
  auto h = OpenPlain(path, FILE_APPEND_DATA | GENERIC_WRITE | SYNCHRONIZE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (!h) return Fail(h.error());
  // The log object takes over the handle and closes it in its destructor.
  return std::unique_ptr<HostLog>(new WinHostLog(*h, path));
}

Result<std::unique_ptr<PrivateDir>> NewPrivateDir() {
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return Fail(LastSysError("读取临时目录 GetTempPath"));
  // Protected: full control for Administrators and SYSTEM, nothing inherited
  // from the (user-writable) parent.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(LastSysError("创建安全描述符"));
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  for (int i = 0; i < 8; ++i) {
    auto rnd = crypto::RandomBytes(8);
    if (!rnd) break;
    std::string dir = Narrow(tmp) + "velquora-core-" + crypto::HexEncode(*rnd);
    if (CreateDirectoryW(Widen(dir).c_str(), &sa)) {
      LocalFree(sd);
      return std::unique_ptr<PrivateDir>(new WinPrivateDir(dir));
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
      Error e = LastSysError("创建目录", dir);
      LocalFree(sd);
      return Fail(e);
    }
  }
  LocalFree(sd);
  return Fail(Error("无法创建私有目录"));
}

Result<std::unique_ptr<ExecImage>> SealExecutable(std::string_view bytes, const std::string& name,
                                                  const std::string& dir) {
  std::string path = dir + "\\" + name;
  {
    HANDLE w = CreateFileW(Widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (w == INVALID_HANDLE_VALUE) return Fail(LastSysError("创建", path));
    Handle writer(w);
    if (Status s = WriteAll(w, bytes, path); !s) return Fail(s.error());
  }
  // Read-only from here on, and nobody else may write, rename or delete it
  // while we hold it: the process loader only needs read sharing.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(LastSysError("打开", path));
  return std::unique_ptr<ExecImage>(new HeldImage(h, path));
}

}  // namespace velquora::platform
