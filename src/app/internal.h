// Pieces shared by the operation files of App; not for use outside app/.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/state.h"

namespace velquora::core {
struct Group;
}

namespace velquora::app {

// Shown in Degraded while the core runs with rule routing because global
// routing could not be applied; cleared by the next connect or routing
// change that works.
inline constexpr std::string_view kDegradedGlobal = "未能切换到全局模式，当前按规则分流";

// The page's view of the core's main group; null in, null out.
std::shared_ptr<const GroupView> GroupViewOf(const core::Group* g);

// Why the virtual adapter did not come up, from the core's recent log
// (oldest first).
std::string TUNFailureReasonOf(const std::vector<std::string>& recent_log);

// Platform texts (tun_texts_posix.cpp / tun_texts_win.cpp).
// Progress shown once the virtual adapter takes longer than two seconds.
std::string_view TUNSlowHint();
// Whether a core log line reports a leftover adapter that is still held,
// or a missing right to create one.
bool TUNLineSaysLeftover(std::string_view line);
bool TUNLineSaysDenied(std::string_view line);
// Shown when the system cannot ask for administrator rights at all (no
// prompt program or no authentication agent), so the virtual adapter cannot
// be used on this computer as it is set up.
std::string_view ElevationUnavailableText();
// Logged once per proxy-mode connect where passing the check through the
// mixed port does not prove every program uses the system proxy; empty
// where it does.
std::string_view ProxyVerifyCaveat();

}  // namespace velquora::app
