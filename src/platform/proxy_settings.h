// The current user's system proxy settings, as the desktop keeps them.
//
// Owns nothing but the access to the operating system's store: on Windows the
// user's Internet settings in the registry (ProxyEnable, ProxyServer,
// ProxyOverride) and the WinINet change notification; on Linux the desktop's
// GSettings schema org.gnome.system.proxy. The system proxy manager (sysproxy)
// is the only caller; it saves and restores these three values.
//
// Never touches anything else under the key or schema (automatic configuration
// script, automatic detection, per-connection settings, SOCKS or FTP proxies,
// proxy credentials), and never logs.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace velquora::platform {

// The three values the system proxy is described by. Server and Override use
// the Windows forms: "host:port" (or "http=host:port;https=host:port" when
// the protocols differ) and a ";"-separated bypass list.
struct ProxySettings {
  bool Enabled = false;
  std::string Server;
  std::string Override;

  bool operator==(const ProxySettings&) const = default;
};

// The three-operation store the manager works on.
class ProxySettingsStore {
 public:
  virtual ~ProxySettingsStore() = default;
  virtual base::Result<ProxySettings> Read() = 0;
  virtual base::Status Write(const ProxySettings& s) = 0;
  // Tells running programs that the settings changed.
  virtual base::Status Notify() = 0;
};

// The Windows registry key (under HKEY_CURRENT_USER) that holds the settings.
inline constexpr char kInternetSettingsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The GSettings schema that holds them on Linux desktops.
inline constexpr char kProxySchema[] = "org.gnome.system.proxy";

struct ProxySettingsLocation {
  // Windows: the key under HKEY_CURRENT_USER.
  std::string registry_key = kInternetSettingsKey;
  // Linux: the schema id; its "http" and "https" children hold the servers.
  std::string gsettings_schema = kProxySchema;
};

// The operating system's store at the given location (the real one by default).
std::unique_ptr<ProxySettingsStore> NewSystemProxySettingsStore(
    const ProxySettingsLocation& location = {});

}  // namespace velquora::platform
