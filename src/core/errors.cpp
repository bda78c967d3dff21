/*
 * Each accessor builds its error in a function-local static on the first call and returns a
 * reference to that one object from then on, which gives callers a stable identity to compare
 * wrapped errors against.
 */
#include "core/errors.h"

namespace velquora::core {

const base::Error& ErrConfigRejected() {
  static const base::Error e = base::Error::Sentinel("core: 内核拒绝了这份配置");
  return e;
}
const base::Error& ErrElevationCanceled() {
  static const base::Error e = base::Error::Sentinel("core: 用户取消了管理员授权");
  return e;
}
const base::Error& ErrElevationUnavailable() {
  static const base::Error e = base::Error::Sentinel(
      "core: 无法弹出管理员授权窗口（没有可用的身份验证代理，或当前用户无权提权）");
  return e;
}
const base::Error& ErrEmptyProfile() {
  static const base::Error e = base::Error::Sentinel("core: 订阅配置为空");
  return e;
}
const base::Error& ErrNotRunning() {
  static const base::Error e = base::Error::Sentinel("core: 内核未运行");
  return e;
}

}  // namespace velquora::core
