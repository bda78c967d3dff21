// A named, manual-reset "stop" signal shared between the unelevated client
// and the elevated core host.
//
// Windows: a named manual-reset event "Local\Velquora_CoreStop_<pid>",
// initially not signalled.
// Linux: there is no named event object that a root process and the user's
// process can both open, so the event is a file: signalled while the file
// exists. Its name is the file's absolute path, in the user's runtime
// directory ($XDG_RUNTIME_DIR, a per-user 0700 tmpfs), else in
// velquora-<uid> under $TMPDIR or /tmp, which is created with mode 0700 and refused when it
// exists but is not ours (owner, mode, a link), so no other user can plant or
// remove the stop file. The file is created and removed without following
// links. The host (root) only tests whether the name exists, so a name handed
// to it can make it stop but nothing else. The host polls at 20 ms, well
// inside the one-second stop budget.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"

namespace velquora::platform {

class StopEvent {
 public:
  virtual ~StopEvent() = default;
  virtual base::Status Set() = 0;
  virtual base::Status Reset() = 0;
  // Waits up to `limit`; true when signalled.
  virtual base::Result<bool> Wait(std::chrono::milliseconds limit) = 0;
  virtual const std::string& name() const = 0;
};

// The event name for the process with this ID; fails when the place for it
// cannot be made safe (see above).
base::Result<std::string> StopEventName(int pid);

// A name that no event can have (an empty one; on Linux one that is not an
// absolute path). Retrying cannot help.
const base::Error& ErrStopEventName();

// Creates the event, or opens it when it already exists (its state is kept).
base::Result<std::unique_ptr<StopEvent>> CreateOrOpenStopEvent(const std::string& name);

}  // namespace velquora::platform
