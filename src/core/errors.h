// The core package's distinguished errors, tested by identity through any
// wrapping.
#pragma once

#include "base/error.h"

namespace velquora::core {

const base::Error& ErrConfigRejected();      // "core: 内核拒绝了这份配置"
const base::Error& ErrElevationCancelled();  // "core: 用户取消了管理员授权"
const base::Error& ErrEmptyProfile();        // "core: 订阅配置为空"
const base::Error& ErrNotRunning();          // "core: 内核未运行"

}  // namespace velquora::core
