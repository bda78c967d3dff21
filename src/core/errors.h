// The core package's distinguished errors, tested by identity through any
// wrapping.
#pragma once

#include "base/error.h"

namespace velquora::core {

const base::Error& ErrConfigRejected();      // "core: 内核拒绝了这份配置"
const base::Error& ErrElevationCanceled();   // "core: 用户取消了管理员授权"
// No authentication prompt could be shown, or the user may not run the host.
const base::Error& ErrElevationUnavailable();  // "core: 无法弹出管理员授权窗口（没有可用的身份验证代理，或当前用户无权提权）"
const base::Error& ErrEmptyProfile();        // "core: 订阅配置为空"
const base::Error& ErrNotRunning();          // "core: 内核未运行"

}  // namespace velquora::core
