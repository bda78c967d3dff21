// Manager: points the current user's system proxy at the core's mixed port and
// guarantees that the user's own settings come back.
//
// Owns the system proxy settings while they are switched, and the backup file
// (sysproxy.json in the data directory) that holds the user's settings from
// before the first switch. The file is the single source of truth for
// restoring: it is written before any change, is never replaced while it
// exists, and is deleted only after a successful restore, so a crash at any
// moment is repaired by RecoverStale on the next start or in a cleanup run.
//
// Called by the session orchestrator (Enable, Disable, Active, RecoverStale),
// the process entry's cleanup run (RecoverStale) and the diagnostic report
// (Current). Every operation but Current is serialised by one mutex. A failed
// Enable puts the user's settings back before it returns; where even that
// write fails (or a restore fails), the backup stays and the next Disable,
// start or cleanup run restores from it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logging/logging.h"
#include "platform/proxy_settings.h"

namespace velquora::sysproxy {

// The values the manager reads, writes and saves.
using Settings = platform::ProxySettings;

// read, write and notify of the operating system's settings.
using SettingsStore = platform::ProxySettingsStore;

class Manager {
 public:
  // The manager over the operating system's store; state_path is the backup
  // file (the layout's SysProxyState). Absent logger: the process default.
  static std::unique_ptr<Manager> New(std::string state_path,
                                      std::optional<logging::Logger> log = std::nullopt);
  // The same over any store (tests).
  static std::unique_ptr<Manager> NewWithStore(std::unique_ptr<SettingsStore> store,
                                               std::string state_path,
                                               std::optional<logging::Logger> log = std::nullopt);

  Manager(std::unique_ptr<SettingsStore> store, std::string state_path, logging::Logger log);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Points the system proxy at 127.0.0.1:port, saving the user's settings
  // first unless a backup already exists.
  base::Status Enable(int port);
  // Restores the saved settings; with no backup file it changes nothing.
  base::Status Disable();
  // Restores settings left switched by an earlier run. True when it restored.
  base::Result<bool> RecoverStale();
  // Whether this process has switched the proxy on.
  bool Active();
  // The live settings, without waiting for a running operation.
  base::Result<Settings> Current();

 private:
  base::Status SaveBackup(const Settings& s);
  base::Result<Settings> LoadBackup();
  base::Result<bool> BackupExists();
  base::Status RestoreLocked();

  std::unique_ptr<SettingsStore> store_;
  std::string state_path_;
  logging::Logger log_;
  std::mutex mu_;
  bool active_ = false;
};

// The backup file's text for these settings: {"enabled":…,"server":…,"override":…},
// followed by "mode" and "autoconfig-url" only when the store recorded them
// (never on Windows, so its backup keeps its three keys).
base::Result<std::string> EncodeSettings(const Settings& s);
// Decodes a backup file's text (without a byte-order mark).
base::Result<Settings> DecodeSettings(std::string_view text);

}  // namespace velquora::sysproxy
