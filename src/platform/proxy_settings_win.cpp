// The current user's Internet settings in the registry, and WinINet's
// notification that makes running programs re-read them. Only ProxyEnable,
// ProxyServer and ProxyOverride are read or written.
#include "platform/proxy_settings.h"

#include <windows.h>
#include <wininet.h>

#include <vector>

#include "platform/sys_error.h"
#include "platform/utf16_win.h"

namespace velquora::platform {
namespace {

using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Status;

constexpr DWORD kSettingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
constexpr DWORD kRefresh = 37;          // INTERNET_OPTION_REFRESH

// Keeps the numeric code as a payload beside the system's text, so a caller can test the code
// without parsing the message.
Error CodeError(LSTATUS code) {
  return Error(SysErrorText(static_cast<int>(code))).WithPayload(base::SysError{static_cast<int>(code), true});
}

// WinINet's own codes (12000-12175) have their texts in wininet.dll, not in
// the system message table.
Error WinInetError(DWORD code) {
  // GetModuleHandleW takes no reference on the module, so there is nothing to free afterwards. If
  // the DLL is not loaded or has no text for the code, the function falls through to the system
  // table.
  if (HMODULE wininet = GetModuleHandleW(L"wininet.dll")) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, which is
    // why a pointer to the pointer is passed. IGNORE_INSERTS keeps placeholders such as %1 from
    // reading arguments that were not supplied.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             wininet, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf != nullptr) {
      while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
      // Narrow has to run before LocalFree, because the view points into the buffer being
      // released.
      std::string text = Narrow(std::wstring_view(buf, n));
      LocalFree(buf);
      return Error(text).WithPayload(base::SysError{static_cast<int>(code), true});
    }
    if (buf != nullptr) LocalFree(buf);
  }
  return CodeError(static_cast<LSTATUS>(code));
}

// Owns one registry handle and closes it on every return path. Copying is deleted because two
// owners would close the same handle twice. Use out() for a single open per object, since a second
// open would overwrite the first handle without closing it.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// Holds only the key's path. Read and Write each open their own handle with just the access they
// need, so no handle outlives a call.
class RegistryStore : public ProxySettingsStore {
 public:
  explicit RegistryStore(std::string key) : key_(Widen(key)) {}

  // Stops at the first value that fails and names it in the error, so a caller never gets partly
  // read settings. Absent values are not failures, but an absent key is, because this opens the
  // key without creating it.
  Result<ProxySettings> Read() override {
    Key key;
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, KEY_QUERY_VALUE, key.out());
    if (rc != ERROR_SUCCESS) return Fail(Errorf("打开注册表键失败: {}", CodeError(rc)));
    ProxySettings s;
    auto enabled = ReadInteger(key.get(), L"ProxyEnable");
    if (!enabled) return Fail(Errorf("读取 {} 失败: {}", "ProxyEnable", enabled.error()));
    s.Enabled = *enabled != 0;
    auto server = ReadString(key.get(), L"ProxyServer");
    if (!server) return Fail(Errorf("读取 {} 失败: {}", "ProxyServer", server.error()));
    s.Server = *server;
    auto override_ = ReadString(key.get(), L"ProxyOverride");
    if (!override_) return Fail(Errorf("读取 {} 失败: {}", "ProxyOverride", override_.error()));
    s.Override = *override_;
    return s;
  }

  Status Write(const ProxySettings& s) override {
    Key key;
    // Opens the key or creates it when absent, so Write succeeds in a place where Read would fail.
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                 nullptr, key.out(), nullptr);
    if (rc != ERROR_SUCCESS) return Fail(Errorf("打开注册表键失败: {}", CodeError(rc)));
    if (auto st = WriteString(key.get(), L"ProxyServer", s.Server); !st)
      return Fail(Errorf("写入 {} 失败: {}", "ProxyServer", st.error()));
    if (auto st = WriteString(key.get(), L"ProxyOverride", s.Override); !st)
      return Fail(Errorf("写入 {} 失败: {}", "ProxyOverride", st.error()));
    // ProxyEnable goes last: a failure on either string returns before the switch changes, and the
    // proxy is not turned on ahead of its new address. Running programs are told only when Notify
    // is called.
    DWORD enable = s.Enabled ? 1 : 0;
    rc = RegSetValueExW(key.get(), L"ProxyEnable", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    if (rc != ERROR_SUCCESS) return Fail(Errorf("写入 {} 失败: {}", "ProxyEnable", CodeError(rc)));
    return base::Ok();
  }

  Status Notify() override {
    for (DWORD option : {kSettingsChanged, kRefresh}) {
      if (!InternetSetOptionW(nullptr, option, nullptr, 0)) {
        // GetLastError must be read before any other API call can replace the code.
        Error cause = WinInetError(GetLastError());
        return Fail(Errorf("InternetSetOptionW({}) 失败: {}", option, cause));
      }
    }
    return base::Ok();
  }

 private:
  // A missing value reads as 0; a value that is not an integer fails.
  static Result<uint64_t> ReadInteger(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    BYTE data[8] = {};
    DWORD size = sizeof data;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, data, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return 0;
    // The buffer fits the largest accepted integer, 8 bytes, so a value that needs more cannot be
    // one.
    if (rc == ERROR_MORE_DATA) return Fail(Error("值的类型不是整数"));
    if (rc != ERROR_SUCCESS) return Fail(CodeError(rc));
    // Type and size must both match. The string "1" with its terminator also takes 4 bytes, so
    // size alone would let it pass as a DWORD.
    if (type == REG_DWORD && size == 4) {
      DWORD v;
      memcpy(&v, data, 4);
      return v;
    }
    if (type == REG_QWORD && size == 8) {
      uint64_t v;
      memcpy(&v, data, 8);
      return v;
    }
    return Fail(Error("值的类型不是整数"));
  }

  // A missing value reads as empty; a value that is not a string fails.
  static Result<std::string> ReadString(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD size = 0;
    // A null data pointer asks only for the type and the size in bytes.
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (rc == ERROR_FILE_NOT_FOUND) return std::string();
    if (rc != ERROR_SUCCESS) return Fail(CodeError(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Error("值的类型不是字符串"));
    // The value may grow between the two calls; try again with the new size.
    for (int attempt = 0; attempt < 4; ++attempt) {
      // The extra element covers an odd byte count, which the division rounds down: 7 bytes give 3
      // + 1 elements, or 8 bytes.
      std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
      if (rc == ERROR_MORE_DATA) {
        // On ERROR_MORE_DATA the call has put the size it needs into got, which sizes the next
        // buffer.
        size = got;
        continue;
      }
      if (rc == ERROR_FILE_NOT_FOUND) return std::string();
      if (rc != ERROR_SUCCESS) return Fail(CodeError(rc));
      // The type is checked again because another program may have replaced the value since the
      // size query.
      if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Error("值的类型不是字符串"));
      // Registry strings may be stored with or without a terminator, so trailing nulls are counted
      // off: "ab" stored in 6 bytes gives n = 3, then 2.
      size_t n = got / sizeof(wchar_t);
      while (n > 0 && buf[n - 1] == L'\0') --n;
      return Narrow(std::wstring_view(buf.data(), n));
    }
    // Reached only when the value outgrew the buffer on all four attempts.
    return Fail(CodeError(ERROR_MORE_DATA));
  }

  static Status WriteString(HKEY key, const wchar_t* name, const std::string& value) {
    std::wstring w = Widen(value);
    // The size is in bytes and includes the terminator, so "ab" takes 6. An empty string is stored
    // as 2 bytes, leaving the value present but empty.
    DWORD bytes = static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t));
    LSTATUS rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return Fail(CodeError(rc));
    return base::Ok();
  }

  std::wstring key_;
};

}  // namespace

std::unique_ptr<ProxySettingsStore> NewSystemProxySettingsStore(
    const ProxySettingsLocation& location) {
  return std::make_unique<RegistryStore>(location.registry_key);
}

}  // namespace velquora::platform
