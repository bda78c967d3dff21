// The shop: plan list, plan and cycle choice, the purchase confirmation,
// the pending order and the order list.

let lastShopSig = '';
let confirmResolve = null;
let confirmTimer = 0;
let checkPaidTimer = 0;
let lastReturnCheck = 0;
// Raised each time the main screen is left; a shop load that started for the
// previous account drops its answer.
let shopEpoch = 0;
const shop = {
  open: false, view: 'list', data: null, loading: null, failed: false, plan: null, cycle: '',
  method: 0, waitMethod: 0, busy: false, focusCurrent: false, ordersFrom: '', rev: 0,
  // The payment page that no browser opened: its order and its address.
  unopened: null,
};

const SHOP_TITLES = { list: '商店', plan: '选择周期', wait: '待支付订单', orders: '订单记录' };
const CONFIRM_SECONDS = 10;
// A canceled order cannot be restored: the second click may come a while
// after the first, once the user has read the label.
const CANCEL_CONFIRM_MS = 8000;

// What a checkout answered about the payment page: when no browser opened
// it, the address is kept to be copied.
function noteCheckout(r) {
  if (r && r.open_failed && r.pay_url) {
    shop.unopened = { trade: String(r.trade_no ?? ''), url: String(r.pay_url) };
    toast('没能打开浏览器，请复制支付链接后在浏览器中打开');
  } else if (r && r.pay_url) {
    shop.unopened = null;
  }
}

async function copyPayURL() {
  const u = shop.unopened;
  if (!u) return;
  toast((await copyText(u.url)) ? '支付链接已复制' : '无法复制，请选中链接后手动复制');
}

// The main screen is left: close the shop and forget this account's plans; a
// load still running drops its answer.
function leaveShop() {
  if (shop.open) closeShop();
  shop.data = null;
  shop.plan = null;
  shop.failed = false;
  shop.unopened = null;
  shop.rev++;
  shopEpoch++;
  lastShopSig = '';
}

function openShop(view) {
  shop.open = true;
  lastShopSig = '';
  show($('shop'), true);
  show($('sheet-access'), false);
  if (view === 'orders') {
    showOrders('');
    loadShopData(false);
    return;
  }
  if (view === 'wait' && !state.pending_order) view = 'list';
  if (!view) view = state.pending_order ? 'wait' : 'list';
  shopShow(view);
  loadShopData(true);
}

function openShopFor() {
  shop.focusCurrent = state.access === 'expired' || state.access === 'exhausted';
  openShop();
}

function closeShop() {
  shop.open = false;
  shop.focusCurrent = false;
  lastShopSig = '';
  show($('shop'), false);
  if (confirmResolve) resolveConfirm(false);
}

function shopBack() {
  if (shop.view === 'plan') shopShow('list');
  else if (shop.view === 'orders' && shop.ordersFrom === 'list') shopShow('list');
  else { closeShop(); render(); }
}

function shopShow(view) {
  shop.view = view;
  for (const v of ['list', 'plan', 'wait', 'orders']) show($('shop-' + v), v === view);
  setText('shop-title', SHOP_TITLES[view]);
  show($('shop-orders-link'), view === 'list');
  $('shop-body').scrollTop = 0;
  renderShop();
}

function loadShopData(force) {
  if (shop.loading) return shop.loading;
  if (shop.data && !force) return Promise.resolve();
  const epoch = shopEpoch;
  shop.rev++;
  renderShop();
  shop.loading = (async () => {
    const r = await call('goLoadShop');
    if (epoch !== shopEpoch) return;
    shop.loading = null;
    shop.rev++;
    if (r === FAILED) { shop.failed = true; renderShop(); return; }
    shop.failed = false;
    shop.data = r && typeof r === 'object' ? r : {};
    if (shop.focusCurrent && shop.view === 'list') {
      shop.focusCurrent = false;
      const own = list(shop.data.plans).find((p) => p && p.current && p.buyable);
      if (own && openPlan(own.id)) return;
    }
    renderShop();
  })().finally(() => { if (epoch !== shopEpoch) shop.loading = null; });
  return shop.loading;
}

function renderShop() {
  if (!shop.open) return;
  const sig = JSON.stringify([shop.view, shop.rev, shop.failed, shop.plan ? shop.plan.id : null, shop.cycle,
    shop.method, shop.waitMethod, shop.busy, state.access || '', state.pending_order || null, shop.unopened]);
  if (sig === lastShopSig) return;
  lastShopSig = sig;
  if (shop.view === 'list') renderPlanList();
  else if (shop.view === 'plan') renderPlan();
  else if (shop.view === 'wait') renderWait();
}

function planMeta(p) {
  const parts = [];
  if (Number(p.traffic_bytes) > 0) parts.push(formatTraffic(p.traffic_bytes) + ' 流量');
  if (Number(p.device_limit) > 0) parts.push('限 ' + p.device_limit + ' 台设备');
  return parts.join(' · ');
}

function planBadge(p, withStopped) {
  if (p.current) {
    return state.access === 'expired' ? el('span', 'badge danger', '当前套餐 · 已过期') : el('span', 'badge', '当前套餐');
  }
  if (withStopped && !p.buyable) return el('span', 'badge muted', '已停售');
  return null;
}

function renderPlanList() {
  const cards = $('plan-cards');
  cards.replaceChildren();
  const empty = $('list-empty');
  empty.replaceChildren();
  if (!shop.data) {
    show(empty, true);
    if (shop.failed) {
      empty.append('套餐加载失败', document.createElement('br'));
      const retry = el('button', 'btn ghost small', '重试');
      retry.type = 'button';
      retry.addEventListener('click', () => loadShopData(true));
      empty.appendChild(retry);
    } else {
      empty.textContent = '正在加载套餐';
    }
    return;
  }
  const plans = list(shop.data.plans);
  if (!plans.length) { show(empty, true); empty.textContent = '暂时没有可购买的套餐'; return; }
  show(empty, false);
  for (const p of plans) {
    const card = el('div', 'plan-card' + (p.current ? ' current' : '') + (p.buyable ? '' : ' stopped'));
    const top = el('div', 'plan-top');
    top.appendChild(el('span', 'plan-name', p.name ?? ''));
    const badge = planBadge(p, true);
    if (badge) top.appendChild(badge);
    card.appendChild(top);
    const bottom = el('div', 'plan-bottom');
    bottom.appendChild(el('span', 'plan-meta', planMeta(p)));
    const prices = list(p.prices);
    // A reset pack is not a plan price and would mislead as a starting price.
    let candidates = prices.filter((c) => c.cycle !== 'reset_price');
    if (!candidates.length) candidates = prices;
    if (candidates.length) {
      const low = candidates.reduce((a, b) => (Number(b.cents) < Number(a.cents) ? b : a));
      const price = el('span', 'plan-price', fmtPrice(low.cents));
      price.appendChild(el('small', '', candidates.length > 1 ? '起' : (low.label ?? '')));
      bottom.appendChild(price);
    }
    card.appendChild(bottom);
    card.addEventListener('click', () => {
      if (!p.buyable) { toast('该套餐已停售'); return; }
      openPlan(p.id);
    });
    cards.appendChild(card);
  }
}

function openPlan(id) {
  const p = list(shop.data && shop.data.plans).find((x) => x && x.id === id);
  if (!p || !list(p.prices).length) return false;
  shop.plan = p;
  shop.cycle = state.access === 'exhausted' && p.prices.some((c) => c.cycle === 'reset_price')
    ? 'reset_price' : p.prices[0].cycle;
  const methods = list(shop.data.methods);
  if (!methods.some((m) => m.id === shop.method)) shop.method = methods.length ? methods[0].id : 0;
  shopShow('plan');
  return true;
}

function renderPlan() {
  const box = $('shop-plan');
  box.replaceChildren();
  const p = shop.plan;
  if (!p) return;
  const card = el('div', 'plan-card static' + (p.current ? ' current' : ''));
  const top = el('div', 'plan-top');
  top.appendChild(el('span', 'plan-name', p.name ?? ''));
  if (p.current) top.appendChild(el('span', 'badge', '当前套餐'));
  card.appendChild(top);
  const meta = planMeta(p);
  if (meta) card.appendChild(el('div', 'plan-meta', meta));
  if (p.description) card.appendChild(el('div', 'plan-desc selectable', p.description));
  box.appendChild(card);

  box.appendChild(el('div', 'section-title', '付款周期'));
  for (const c of list(p.prices)) {
    const row = el('button', 'choice' + (c.cycle === shop.cycle ? ' selected' : ''));
    row.type = 'button';
    const left = el('span', '', c.label ?? '');
    if (c.cycle === 'reset_price') left.appendChild(el('span', 'choice-hint', '立即恢复本期流量，不改变到期时间'));
    row.appendChild(left);
    row.appendChild(el('span', 'choice-price', fmtPrice(c.cents)));
    row.addEventListener('click', () => { shop.cycle = c.cycle; renderShop(); });
    box.appendChild(row);
  }

  box.appendChild(el('div', 'section-title', '支付方式'));
  const methods = list(shop.data && shop.data.methods);
  if (methods.length) {
    box.appendChild(methodChips(methods, shop.method, (id) => { shop.method = id; renderShop(); }));
  } else {
    box.appendChild(el('div', 'danger-text small-text', shop.data ? '暂无可用的支付方式，请联系客服' : '正在加载支付方式'));
  }

  const balance = Number(shop.data && shop.data.balance_cents) || 0;
  box.appendChild(el('div', 'note', (balance > 0 ? '账户余额 ' + fmtPrice(balance) + ' 会在下单时自动抵扣。' : '') + '点击后会在浏览器中打开支付页面。'));

  const price = list(p.prices).find((c) => c.cycle === shop.cycle);
  const btn = el('button', 'btn primary wide');
  btn.type = 'button';
  btn.id = 'btn-pay';
  btn.disabled = shop.busy || !methods.length || !price;
  btn.textContent = shop.busy ? '正在下单' : price ? '去支付 ' + fmtPrice(price.cents) : '去支付';
  btn.addEventListener('click', pay);
  box.appendChild(btn);
}

function methodChips(methods, chosen, pick) {
  const chips = el('div', 'chips');
  for (const m of methods) {
    const chip = el('button', 'chip' + (m.id === chosen ? ' selected' : ''), m.name ?? '');
    chip.type = 'button';
    chip.addEventListener('click', () => pick(m.id));
    chips.appendChild(chip);
  }
  return chips;
}

function confirmPurchase(plan, price) {
  // Enter or Space on a focused pay button would restart the countdown for ever.
  if (document.activeElement && document.activeElement.blur) document.activeElement.blur();
  setText('confirm-plan', plan.name ?? '');
  setText('confirm-cycle', price.label ?? '');
  setText('confirm-amount', fmtPrice(price.cents));
  show($('sheet-confirm'), true);
  $('confirm-scroll').scrollTop = 0;
  const ok = $('confirm-ok');
  let left = CONFIRM_SECONDS;
  ok.disabled = true;
  ok.textContent = '请核对 ' + left + ' 秒';
  clearInterval(confirmTimer);
  confirmTimer = setInterval(() => {
    left--;
    if (left <= 0) {
      clearInterval(confirmTimer);
      confirmTimer = 0;
      ok.disabled = false;
      ok.textContent = '确认无误，去支付';
    } else {
      ok.textContent = '请核对 ' + left + ' 秒';
    }
  }, 1000);
  return new Promise((resolve) => { confirmResolve = resolve; });
}

function resolveConfirm(ok) {
  if (!confirmResolve) return;
  const resolve = confirmResolve;
  confirmResolve = null;
  clearInterval(confirmTimer);
  confirmTimer = 0;
  show($('sheet-confirm'), false);
  resolve(ok);
}

async function pay() {
  if (confirmResolve || shop.busy || !shop.plan || !shop.cycle) return;
  if (!shop.method) { toast('请选择支付方式'); return; }
  const plan = shop.plan;
  const cycle = shop.cycle;
  const price = list(plan.prices).find((c) => c.cycle === cycle);
  if (!price) return;
  if (!(await confirmPurchase(plan, price))) return;
  if (!shop.open || !shop.plan || shop.plan.id !== plan.id || shop.cycle !== cycle) return;
  const method = shop.method;
  shop.busy = true;
  renderShop();
  const r = await call('goPurchase', plan.id, cycle, method);
  shop.busy = false;
  if (r !== FAILED) noteCheckout(r);
  if (r === FAILED) {
    if (state.pending_order && shop.open) shopShow('wait');
    else renderShop();
    return;
  }
  if (!shop.open || (r && r.paid && !state.pending_order)) return;
  if (r && r.paid) toast('已用账户余额支付，正在开通');
  shop.waitMethod = method;
  shopShow('wait');
}

function renderWait() {
  const po = state.pending_order;
  if (!po) { shopShow('list'); return; }
  setText('wait-plan', po.plan_name || '');
  setText('wait-cycle', po.cycle_label || '');
  setText('wait-price', Number(po.price_cents) ? fmtPrice(po.price_cents) : '--');
  setText('wait-trade', po.trade_no || '');
  const unopened = shop.unopened && shop.unopened.trade === String(po.trade_no ?? '') ? shop.unopened : null;
  show($('wait-opened'), !unopened);
  show($('wait-link'), !!unopened);
  setText('wait-url', unopened ? unopened.url : '');
  const methods = list(shop.data && shop.data.methods);
  const offered = (id) => methods.some((m) => m.id === id);
  if (!offered(shop.waitMethod)) {
    shop.waitMethod = offered(po.method_id) ? po.method_id : methods.length ? methods[0].id : 0;
  }
  const chips = $('wait-methods');
  chips.replaceChildren();
  show($('wait-methods-section'), methods.length !== 1);
  if (methods.length) {
    chips.appendChild(methodChips(methods, shop.waitMethod, (id) => { shop.waitMethod = id; renderShop(); }));
  } else {
    chips.appendChild(el('div', 'danger-text small-text', shop.data ? '暂无可用的支付方式，请联系客服' : '正在加载支付方式'));
  }
}

async function checkPaidNow() {
  const po = state.pending_order;
  if (!po) return;
  const trade = po.trade_no;
  toast('正在核对支付结果');
  await call('goCheckOrder');
  clearTimeout(checkPaidTimer);
  checkPaidTimer = setTimeout(() => {
    if (shop.open && shop.view === 'wait' && state.pending_order && state.pending_order.trade_no === trade) {
      toast('还没有收到付款。如果已经付了，请稍等片刻，到账后会自动更新');
    }
  }, 3000);
}

async function reopenPay() {
  if (!shop.waitMethod) { toast('请选择支付方式'); return; }
  const b = $('btn-reopen');
  b.disabled = true;
  const r = await call('goPayPending', shop.waitMethod);
  b.disabled = false;
  if (r !== FAILED) noteCheckout(r);
  renderShop();
  if (r !== FAILED && r && r.paid && state.pending_order) toast('已用账户余额支付，正在开通');
}

async function cancelPending() {
  const po = state.pending_order;
  if (!po) return;
  if (!armedTwice($('btn-cancel-order'), '取消订单', '再点一次确认取消', CANCEL_CONFIRM_MS)) return;
  if ((await call('goCancelOrder', po.trade_no)) === FAILED) return;
  toast('订单已取消');
  if (shop.open) shopShow('list');
}

async function showOrders(from) {
  shop.ordersFrom = from;
  shopShow('orders');
  $('orders-list').replaceChildren();
  setBox('orders-empty', '正在加载订单');
  const r = await call('goOrders');
  if (!shop.open || shop.view !== 'orders') return;
  if (r === FAILED) { setBox('orders-empty', '订单加载失败'); return; }
  const orders = list(r);
  if (!orders.length) { setBox('orders-empty', '还没有订单'); return; }
  setBox('orders-empty', '');
  const frag = document.createDocumentFragment();
  for (const o of orders) {
    const row = el('div', 'order-row');
    const top = el('div', 'order-top');
    top.appendChild(el('span', '', (o.plan_name ?? '') + ' · ' + (o.cycle_label ?? '')));
    const status = String(o.status ?? '');
    const tag = el('span', 'order-status' + (o.pending ? ' pending' : status === '已完成' || status === '开通中' ? ' done' : ''), status);
    top.appendChild(tag);
    row.appendChild(top);
    const bottom = el('div', 'order-bottom');
    bottom.appendChild(el('span', '', fmtPrice(o.amount_cents) + ' · ' + formatDateTime(o.created_at)));
    if (o.pending) {
      const links = el('span', 'order-links');
      const go = el('button', 'link', '去支付');
      go.type = 'button';
      go.addEventListener('click', () => resumeOrder(o.trade_no));
      const cancel = el('button', 'link danger-link', '取消');
      cancel.type = 'button';
      cancel.addEventListener('click', async () => {
        if (!armedTwice(cancel, '取消', '确认取消', CANCEL_CONFIRM_MS)) return;
        if ((await call('goCancelOrder', o.trade_no)) === FAILED) return;
        toast('订单已取消');
        if (shop.open && shop.view === 'orders') showOrders(shop.ordersFrom);
      });
      links.append(go, cancel);
      bottom.appendChild(links);
    }
    row.appendChild(bottom);
    frag.appendChild(row);
  }
  $('orders-list').appendChild(frag);
}

async function resumeOrder(tradeNo) {
  await loadShopData(false);
  const methods = list(shop.data && shop.data.methods);
  const method = methods.some((m) => m.id === shop.method) ? shop.method : methods.length ? methods[0].id : 0;
  if (!method) { toast('暂无可用的支付方式，请联系客服'); return; }
  const r = await call('goResumeOrder', tradeNo, method);
  if (r !== FAILED) noteCheckout(r);
  if (r === FAILED) {
    if (shop.open && shop.view === 'orders') showOrders(shop.ordersFrom);
    return;
  }
  if (!shop.open || (r && r.paid && !state.pending_order)) return;
  shop.waitMethod = method;
  shopShow('wait');
}

// A user who paid in the browser and comes back sees the result at once.
function onReturnToWindow() {
  if (document.visibilityState === 'hidden' || !state.pending_order) return;
  const now = Date.now();
  if (now - lastReturnCheck < 3000) return;
  lastReturnCheck = now;
  call('goCheckOrder');
}
