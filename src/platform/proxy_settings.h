// The current user's system proxy settings, as the desktop keeps them.
//
// Owns nothing but the access to the operating system's store: on Windows the
// user's Internet settings in the registry (ProxyEnable, ProxyServer,
// ProxyOverride) and the WinINet change notification; on Linux the desktop's
// GSettings schema org.gnome.system.proxy. The system proxy manager (sysproxy)
// is the only caller; it saves and restores these values.
//
// Never touches anything else under the key or schema (on Windows the
// automatic configuration script and detection; per-connection settings,
// SOCKS or FTP proxies, proxy credentials), and never logs. On Linux the mode
// and the automatic-configuration URL are part of the values, because there
// one switch ("mode") holds both the manual and the automatic setup.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velquora::platform {

// The values the system proxy is described by. Server uses the Windows form:
// "host:port" (or "http=host:port;https=host:port" when the protocols
// differ); Override is a ";"-separated bypass list in the store's own form
// (see BypassList).
struct ProxySettings {
  bool Enabled = false;
  std::string Server;
  std::string Override;
  // Linux only; the registry store neither reads nor writes them. The
  // desktop's proxy mode as read ("none", "manual", "auto") and its
  // automatic-configuration URL, so that writing back what was read restores
  // an automatic setup as it was. An empty Mode means "not recorded" (a
  // backup from before they existed): Enabled alone then decides, and a
  // desktop that is not "manual" keeps its mode when Enabled is false.
  std::string Mode;
  std::string AutoConfigURL;

  bool operator==(const ProxySettings&) const = default;
};

// The bypass lists written while the proxy points at the core: loopback, the
// private IPv4 ranges and local names. Windows' form (172.16/12 as sixteen
// patterns, "<local>" for plain host names):
inline constexpr std::string_view kWindowsBypassList =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    "192.168.*;<local>";
// GLib's form for ignore-hosts, which takes host names, "*.domain" and
// address/prefix ranges (a Windows pattern such as "127.*" matches nothing):
inline constexpr std::string_view kGnomeBypassList =
    "localhost;127.0.0.0/8;::1;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;*.local";

// The three-operation store the manager works on.
class ProxySettingsStore {
 public:
  virtual ~ProxySettingsStore() = default;
  virtual base::Result<ProxySettings> Read() = 0;
  virtual base::Status Write(const ProxySettings& s) = 0;
  // Tells running programs that the settings changed.
  virtual base::Status Notify() = 0;
  // The bypass list to write with a proxy that points at the core, in the
  // form this store's readers understand.
  virtual std::string_view BypassList() const { return kWindowsBypassList; }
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
