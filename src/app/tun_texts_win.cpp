// On Windows the first adapter start installs the driver, and the core
// reports the Win32 texts for a leftover adapter or a missing elevation.
// WinINet honours the system proxy for every program that uses it.
#include "app/internal.h"

namespace velquora::app {

std::string_view TUNSlowHint() { return "正在创建虚拟网卡，首次使用需要安装驱动，可能要等十几秒"; }

bool TUNLineSaysLeftover(std::string_view line) {
  return line.find("already exists") != std::string_view::npos;
}

bool TUNLineSaysDenied(std::string_view line) {
  return line.find("Access is denied") != std::string_view::npos;
}

std::string_view ElevationUnavailableText() {
  return "无法弹出管理员授权窗口，虚拟网卡模式暂时无法使用。请继续使用系统代理模式";
}

std::string_view ProxyVerifyCaveat() { return ""; }

}  // namespace velquora::app
