// On Linux the adapter needs no driver installation, and the core reports
// the kernel's own errors: EPERM without the network capability, EEXIST or
// EBUSY for a device left by an earlier run. Desktop programs read the proxy
// from GSettings only if they choose to.
#include "app/internal.h"

namespace velquora::app {

std::string_view TUNSlowHint() { return "正在创建虚拟网卡，可能要等十几秒"; }

bool TUNLineSaysLeftover(std::string_view line) {
  return line.find("already exists") != std::string_view::npos ||
         line.find("file exists") != std::string_view::npos ||
         line.find("device or resource busy") != std::string_view::npos;
}

bool TUNLineSaysDenied(std::string_view line) {
  return line.find("Access is denied") != std::string_view::npos ||
         line.find("operation not permitted") != std::string_view::npos;
}

std::string_view ElevationUnavailableText() {
  return "无法弹出管理员授权窗口（系统缺少 pkexec 或可用的身份验证代理），虚拟网卡模式暂时无法使用。"
         "请安装 polkit 后重试，或继续使用系统代理模式";
}

std::string_view ProxyVerifyCaveat() {
  return "出口 IP 经混合端口检测通过，只证明内核可用；桌面程序是否遵循系统代理设置（GSettings）由各程序自己决定";
}

}  // namespace velquora::app
