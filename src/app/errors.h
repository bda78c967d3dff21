// The orchestrator's distinguished errors. Each is a sentinel: callers test
// for it with base::Is, which finds it through any wrapping.
#pragma once

#include "base/error.h"

namespace velquora::app {

const base::Error& ErrAccountUnavailable();  // "app: 账号当前不可用"
const base::Error& ErrNoProfile();           // "app: 本地没有可用的节点配置"
const base::Error& ErrNoRelay();             // "app: 还没有可用的 DNS 中转"
const base::Error& ErrTestBusy();            // "app: 测速进行中或冷却中"
const base::Error& ErrAccountLocked();       // "app: 账号已被锁定"
const base::Error& ErrPendingOrder();        // "app: 有一笔待支付的订单"
const base::Error& ErrOrderPaid();           // "app: 这笔订单已经支付，无需取消"
const base::Error& ErrVerifyFailed();        // "app: 连接后 IP 检测未通过"

}  // namespace velquora::app
