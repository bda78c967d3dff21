#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/utf16_win.h"
#include "standin_core/process_os.h"

namespace velquora::standin {

namespace {

HANDLE g_stop = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  SetEvent(g_stop);
  // The process must stay until the main thread has shut the listeners
  // down; for CTRL_CLOSE_EVENT the system ends it when this returns.
  Sleep(2000);
  return TRUE;
}

}  // namespace

std::vector<std::string> UTF8Args(int, char**) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(platform::Narrow(wide[i]));
  LocalFree(wide);
  return out;
}

void PrepareForStopRequest() {
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void WaitForStopRequest() { WaitForSingleObject(g_stop, INFINITE); }

}  // namespace velquora::standin
