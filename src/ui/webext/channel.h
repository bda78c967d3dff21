// The names the window host (window_linux.cpp) and its web process extension
// (page_channel.cpp) agree on. Both ends are built together from this
// header; nothing here is stored or seen by the page's own scripts except the
// channel's global, which the host's start-up script removes before any of
// the page's scripts run.
#pragma once

namespace velquora::ui::webext {

// The global of the top frame's main world through which the host's
// start-up script takes the channel function. The host hands the name to
// the extension as its initialization data.
inline constexpr char kChannelGlobal[] = "__velquoraChannel";

// page -> host: a call of a bound function; its one parameter (a string) is
// the JSON text {t: token, n: name, a: args}. The reply carries the JSON
// envelope the page's promise is settled with, as a string.
inline constexpr char kCallMessage[] = "velquora.call";

// host -> page: a script for the top frame's main world, a string. The
// reply is a boolean: whether the script's value was exactly true.
inline constexpr char kRunMessage[] = "velquora.run";

// host -> page: (name, json) calls the top frame main world's global function
// `name` with the value of the JSON text. The reply is a boolean: whether
// there was such a function, the text parsed, and the call returned without
// throwing.
inline constexpr char kDeliverMessage[] = "velquora.deliver";

// The directory, beside an executable of a build tree, that holds the
// extension and nothing else (WebKit loads every module in it).
inline constexpr char kBesideExecutable[] = "webext";

// The extension's file name in that directory and in the installed one.
inline constexpr char kModuleFile[] = "libvelquora-webext.so";

}  // namespace velquora::ui::webext
