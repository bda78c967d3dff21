/*
 * Defines App's sentinel errors as accessors over function-local statics: each is built on first
 * use, with thread-safe initialisation, and later calls return the same object.
 */
#include "app/errors.h"

namespace velquora::app {

// The message is also what users of text() see, so changing it alters wrapped error texts.
#define VQ_APP_SENTINEL(name, text)                        \
  const base::Error& name() {                              \
    static const base::Error e = base::Error::Sentinel(text); \
    return e;                                              \
  }

VQ_APP_SENTINEL(ErrAccountUnavailable, "app: 账号当前不可用")
VQ_APP_SENTINEL(ErrNoProfile, "app: 本地没有可用的节点配置")
VQ_APP_SENTINEL(ErrNoRelay, "app: 还没有可用的 DNS 中转")
VQ_APP_SENTINEL(ErrTestBusy, "app: 测速进行中或冷却中")
VQ_APP_SENTINEL(ErrAccountLocked, "app: 账号已被锁定")
VQ_APP_SENTINEL(ErrPendingOrder, "app: 有一笔待支付的订单")
VQ_APP_SENTINEL(ErrOrderPaid, "app: 这笔订单已经支付，无需取消")
VQ_APP_SENTINEL(ErrVerifyFailed, "app: 连接后 IP 检测未通过")

#undef VQ_APP_SENTINEL

}  // namespace velquora::app
