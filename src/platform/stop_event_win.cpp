/*
 * Backs the stop signal with a named kernel event: CreateOrOpenStopEvent gets a handle from
 * CreateEventW, and NamedEvent owns it, passes Set, Reset and Wait on to it and closes it on
 * destruction. The kernel keeps the state, so it is shared by whoever holds the same event open.
 */
#include "platform/stop_event.h"

#include <windows.h>

#include "platform/sys_error.h"
#include "platform/utf16_win.h"

namespace velquora::platform {

using base::Fail;
using base::Result;
using base::Status;

namespace {

class NamedEvent : public StopEvent {
 public:
  NamedEvent(HANDLE h, std::string name) : h_(h), name_(std::move(name)) {}
  ~NamedEvent() override { CloseHandle(h_); }
  Status Set() override {
    if (!SetEvent(h_)) return Fail(LastSysError("触发事件"));
    return base::Ok();
  }
  Status Reset() override {
    if (!ResetEvent(h_)) return Fail(LastSysError("重置事件"));
    return base::Ok();
  }
  Result<bool> Wait(std::chrono::milliseconds limit) override {
    DWORD r = WaitForSingleObject(h_, static_cast<DWORD>(limit.count()));
    if (r == WAIT_OBJECT_0) return true;
    if (r == WAIT_TIMEOUT) return false;
    return Fail(LastSysError("等待事件"));
  }
  const std::string& name() const override { return name_; }

 private:
  HANDLE h_;
  std::string name_;
};

}  // namespace

Result<std::string> StopEventName(int pid) {
  // The Local prefix places the event in the session's own namespace, so a process in another
  // session does not find it under this name.
  return "Local\\Velquora_CoreStop_" + std::to_string(pid);
}

const base::Error& ErrStopEventName() {
  static const base::Error e = base::Error::Sentinel("停止事件的名称无效");
  return e;
}

Result<std::unique_ptr<StopEvent>> CreateOrOpenStopEvent(const std::string& name) {
  // An embedded NUL would cut the name short at c_str() and reach a different event.
  if (name.empty() || name.find('\0') != std::string::npos || name.size() > MAX_PATH) {
    return Fail(ErrStopEventName());
  }
  // Manual reset, not signalled; an existing event of that name is opened.
  HANDLE h = CreateEventW(nullptr, TRUE, FALSE, Widen(name).c_str());
  if (!h) return Fail(LastSysError("创建事件"));
  return std::unique_ptr<StopEvent>(new NamedEvent(h, name));
}

}  // namespace velquora::platform
