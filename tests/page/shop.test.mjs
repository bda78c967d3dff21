// The shop: plan list, plan view, the purchase confirmation, the pending
// order, order records with their two-click cancel, and gift cards.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser, readyState, NOW_S, SHOP } from './harness.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });
beforeEach(async () => {
  await h.reset();
  await h.answer('goLoadShop', { value: SHOP });
});

const PO = { trade_no: 'T100', plan_name: '入门套餐', cycle_label: '月付', price_cents: 1500, method_id: 2, created_at: NOW_S };
const shopView = () => h.eval(() => [shop.open, shop.view, document.getElementById('shop-title').textContent]);
const payBtn = () => h.eval(() => { const b = document.getElementById('btn-pay'); return [b.textContent, b.disabled]; });

async function openPlanView(over = {}) {
  await h.push(readyState(over));
  await h.eval(() => openShop());
  await h.flush();
  await h.click('#plan-cards .plan-card >> text=入门套餐');
}

test('plan list: badges, meta, starting prices, stopped plans', async () => {
  await h.answer('goLoadShop', { manual: true });
  await h.push(readyState({ access: 'expired' }));
  await h.eval(() => openShop());
  assert.equal(await h.text('list-empty'), '正在加载套餐');
  await h.settle('goLoadShop', { value: SHOP });
  const cards = await h.eval(() => [...document.querySelectorAll('#plan-cards .plan-card')].map((c) => [
    c.querySelector('.plan-name').textContent, c.querySelector('.badge')?.textContent ?? '',
    c.querySelector('.plan-meta').textContent, c.querySelector('.plan-price')?.textContent ?? '', c.className]));
  assert.deepEqual(cards, [
    ['入门套餐', '', '50 GB 流量 · 限 2 台设备', '¥15起', 'plan-card'],
    // The reset pack is not a starting price: one candidate, shown with its label.
    ['标准套餐', '当前套餐 · 已过期', '100 GB 流量 · 限 3 台设备', '¥25月付', 'plan-card current'],
    ['旧版套餐', '已停售', '', '¥199年付', 'plan-card stopped'],
  ]);
  await h.click('#plan-cards .plan-card >> text=旧版套餐');
  assert.equal(await h.lastToast(), '该套餐已停售');
  assert.deepEqual(await shopView(), [true, 'list', '商店']);
});

test('a failed load offers a retry; an empty shop says so', async () => {
  await h.answer('goLoadShop', { reject: '面板暂时不可用' });
  await h.push(readyState());
  await h.eval(() => openShop());
  await h.flush();
  assert.equal(await h.text('list-empty'), '套餐加载失败重试');
  await h.answer('goLoadShop', { value: { plans: null, methods: [], balance_cents: 0 } });
  await h.click('#list-empty button');
  await h.flush();
  assert.equal(await h.text('list-empty'), '暂时没有可购买的套餐');
  assert.equal((await h.calls('goLoadShop')).length, 2);
});

test('renewal opens the own plan directly, with the reset pack when the traffic is used up', async () => {
  await h.push(readyState({ access: 'expired', access_prompt: 1 }));
  await h.click('#access-go');
  await h.flush();
  assert.deepEqual(await shopView(), [true, 'plan', '选择周期']);
  assert.equal(await h.eval(() => shop.cycle), 'month_price');
  await h.eval(() => closeShop());

  await h.push(readyState({ access: 'exhausted' }));
  await h.click('#home-access-btn');
  await h.flush();
  assert.equal(await h.eval(() => shop.cycle), 'reset_price');
  assert.deepEqual(await payBtn(), ['去支付 ¥10', false]);
  assert.equal(await h.eval(() => document.querySelector('.choice.selected .choice-hint').textContent), '立即恢复本期流量，不改变到期时间');
  await h.eval(() => closeShop());

  // An own plan without prices leaves the list drawn, not stuck loading.
  const noCycles = structuredClone(SHOP);
  noCycles.plans[1].prices = [];
  await h.answer('goLoadShop', { value: noCycles });
  await h.click('#home-access-btn');
  await h.flush();
  assert.deepEqual(await shopView(), [true, 'list', '商店']);
  assert.equal(await h.eval(() => document.querySelectorAll('#plan-cards .plan-card').length), 3);
});

test('plan view: cycles, methods, balance note and the pay button', async () => {
  await openPlanView();
  assert.deepEqual(await shopView(), [true, 'plan', '选择周期']);
  assert.equal(await h.eval(() => document.querySelector('.plan-desc').textContent), '适合轻度使用\n每月 50 GB');
  assert.deepEqual(await payBtn(), ['去支付 ¥15', false]);
  await h.click('.choice >> text=季付');
  assert.deepEqual(await payBtn(), ['去支付 ¥39.90', false]);
  await h.click('.chip >> text=微信支付');
  assert.equal(await h.eval(() => shop.method), 2);
  assert.equal(await h.eval(() => document.querySelector('#shop-plan .note').textContent), '账户余额 ¥5 会在下单时自动抵扣。点击后会在浏览器中打开支付页面。');
  // A state pushed every second does not replace the button under the pointer.
  const before = await h.eval(() => { window.__payBtn = document.getElementById('btn-pay'); return true; });
  for (let i = 0; i < 3; i++) await h.push(readyState({ conn: 'connected', session: { upload_bytes: i } }));
  assert.ok(before && await h.eval(() => window.__payBtn === document.getElementById('btn-pay')));
  await h.press('Escape');
  assert.deepEqual(await shopView(), [true, 'list', '商店']);
  await h.press('Escape');
  assert.deepEqual((await shopView()).slice(0, 1), [false]);
});

test('no method offered: the button is disabled and says why', async () => {
  await h.answer('goLoadShop', { value: { ...SHOP, methods: [] } });
  await openPlanView();
  assert.deepEqual(await payBtn(), ['去支付 ¥15', true]);
  assert.match(await h.text('shop-plan'), /暂无可用的支付方式，请联系客服/);
});

test('buying waits ten seconds on the confirmation; Enter does not restart it; then the order is placed', async () => {
  await openPlanView();
  await h.answer('goPurchase', { manual: true });
  await h.page.focus('#btn-pay');
  await h.page.keyboard.press('Enter');
  assert.ok(await h.visible('sheet-confirm'));
  assert.deepEqual(await h.eval(() => ['confirm-plan', 'confirm-cycle', 'confirm-amount', 'confirm-ok'].map((i) => document.getElementById(i).textContent)),
    ['入门套餐', '月付', '¥15', '请核对 10 秒']);
  await h.tick(4000);
  await h.page.keyboard.press('Enter');
  await h.page.keyboard.press(' ');
  await h.tick(5000);
  assert.deepEqual(await h.eval(() => [document.getElementById('confirm-ok').textContent, document.getElementById('confirm-ok').disabled]), ['请核对 1 秒', true]);
  assert.deepEqual(await h.calls('goPurchase'), []);
  await h.tick(1000);
  assert.deepEqual(await h.eval(() => [document.getElementById('confirm-ok').textContent, document.getElementById('confirm-ok').disabled]), ['确认无误，去支付', false]);
  await h.click('#confirm-ok');
  assert.ok(!(await h.visible('sheet-confirm')));
  assert.deepEqual(await h.calls('goPurchase'), [[1, 'month_price', 1]]);
  assert.deepEqual(await payBtn(), ['正在下单', true]);
  await h.push(readyState({ pending_order: { ...PO, method_id: 1 } }));
  await h.settle('goPurchase', { value: { trade_no: 'T100', pay_url: 'https://pay.test/T100', paid: false } });
  assert.deepEqual(await shopView(), [true, 'wait', '待支付订单']);
  assert.equal(await h.text('wait-trade'), 'T100');
});

test('a declined or interrupted confirmation places no order', async () => {
  await openPlanView();
  await h.click('#btn-pay');
  await h.press('Escape');
  assert.ok(!(await h.visible('sheet-confirm')));
  assert.deepEqual(await shopView(), [true, 'plan', '选择周期']);
  await h.click('#btn-pay');
  await h.click('text=返回修改');
  await h.click('#btn-pay');
  await h.tick(10000);
  // Signing out while the confirmation is open.
  await h.push({ phase: 'need_login' });
  assert.ok(!(await h.visible('sheet-confirm')));
  assert.ok(!(await h.visible('shop')));
  await h.tick(10000);
  assert.deepEqual(await h.calls('goPurchase'), []);
});

test('balance payments: confirmed at once closes the shop, not yet confirmed waits', async () => {
  await openPlanView();
  await h.answer('goPurchase', { manual: true });
  await h.click('#btn-pay');
  await h.tick(10000);
  await h.click('#confirm-ok');
  // The state with the payment message arrives before the call's result.
  await h.push(readyState({ purchase_seq: 1 }));
  assert.ok(!(await h.visible('shop')));
  await h.settle('goPurchase', { value: { trade_no: 'T1', pay_url: '', paid: true } });
  assert.ok(!(await h.visible('shop')));
  assert.deepEqual(await h.toasts(), ['支付成功']);

  await h.eval(() => openShop('list'));
  await h.flush();
  await h.click('#plan-cards .plan-card >> text=入门套餐');
  await h.click('#btn-pay');
  await h.tick(10000);
  await h.click('#confirm-ok');
  await h.push(readyState({ purchase_seq: 1, pending_order: PO }));
  await h.settle('goPurchase', { value: { trade_no: 'T100', pay_url: '', paid: true } });
  assert.equal(await h.lastToast(), '已用账户余额支付，正在开通');
  assert.deepEqual(await shopView(), [true, 'wait', '待支付订单']);
});

test('a refused purchase with an unpaid order on file shows that order', async () => {
  await openPlanView();
  await h.answer('goPurchase', { manual: true });
  await h.click('#btn-pay');
  await h.tick(10000);
  await h.click('#confirm-ok');
  await h.push(readyState({ pending_order: PO }));
  await h.settle('goPurchase', { reject: '有一笔待支付的订单' });
  assert.equal(await h.lastToast(), '有一笔待支付的订单');
  assert.deepEqual(await shopView(), [true, 'wait', '待支付订单']);
});

test('pending order: details, method, check, reopen, and the two-click cancel', async () => {
  await h.push(readyState({ pending_order: PO }));
  await h.click('#home-order button');
  await h.flush();
  assert.deepEqual(await shopView(), [true, 'wait', '待支付订单']);
  assert.deepEqual(await h.eval(() => ['wait-plan', 'wait-cycle', 'wait-price', 'wait-trade'].map((i) => document.getElementById(i).textContent)),
    ['入门套餐', '月付', '¥15', 'T100']);
  // The order's own method is preselected.
  assert.equal(await h.eval(() => document.querySelector('#wait-methods .chip.selected').textContent), '微信支付');
  await h.click('text=我已完成支付');
  assert.deepEqual(await h.calls('goCheckOrder'), [[]]);
  await h.tick(3000);
  assert.deepEqual(await h.toasts(), ['正在核对支付结果', '还没有收到付款。如果已经付了，请稍等片刻，到账后会自动更新']);
  await h.click('#btn-reopen');
  assert.deepEqual(await h.calls('goPayPending'), [[2]]);

  await h.click('#btn-cancel-order');
  assert.equal(await h.text('btn-cancel-order'), '再点一次确认取消');
  // Time to read the label and decide: disarmed only after 8 s.
  await h.tick(8100);
  assert.equal(await h.text('btn-cancel-order'), '取消订单');
  await h.click('#btn-cancel-order');
  assert.deepEqual(await h.calls('goCancelOrder'), []);
  await h.tick(5000);
  assert.equal(await h.text('btn-cancel-order'), '再点一次确认取消');
  await h.click('#btn-cancel-order');
  assert.deepEqual(await h.calls('goCancelOrder'), [['T100']]);
  assert.equal(await h.lastToast(), '订单已取消');
  assert.deepEqual(await shopView(), [true, 'list', '商店']);
});

// The order exists even when no browser opened its payment page: the view
// then says so and offers the link, instead of claiming the page is open.
test('a payment page no browser opened: told, with the link to copy', async () => {
  const url = 'https://pay.example/checkout?trade=T100&sign=abcdef0123456789';
  await h.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await openPlanView();
  await h.answer('goPurchase', { manual: true });
  await h.click('#btn-pay');
  await h.tick(10000);
  await h.click('#confirm-ok');
  await h.push(readyState({ pending_order: PO }));
  await h.settle('goPurchase', { value: { trade_no: 'T100', pay_url: url, open_failed: true } });
  assert.deepEqual(await shopView(), [true, 'wait', '待支付订单']);
  assert.ok(!(await h.visible('wait-opened')));
  assert.ok(await h.visible('wait-link'));
  assert.equal(await h.text('wait-url'), url);
  await h.click('#btn-copy-url');
  await h.flush();
  assert.equal(await h.eval(() => navigator.clipboard.readText()), url);
  // A reopen that did open the browser puts the usual text back.
  await h.answer('goPayPending', { value: { trade_no: 'T100', pay_url: url } });
  await h.click('#btn-reopen');
  await h.flush();
  assert.ok(await h.visible('wait-opened'));
  assert.ok(!(await h.visible('wait-link')));
});

test('a single payment method hides the choice on the pending order; paid orders leave the view', async () => {
  await h.answer('goLoadShop', { value: { ...SHOP, methods: [{ id: 7, name: '余额' }] } });
  await h.push(readyState({ pending_order: PO }));
  await h.eval(() => openShop('wait'));
  await h.flush();
  assert.ok(!(await h.visible('wait-methods-section')));
  await h.click('#btn-reopen');
  assert.deepEqual(await h.calls('goPayPending'), [[7]]);
  await h.push(readyState({ purchase_seq: 0 }));
  assert.deepEqual(await shopView(), [true, 'list', '商店']);
});

const ORDERS = [
  { trade_no: 'A1', plan_name: '入门套餐', cycle_label: '月付', status: '待支付', pending: true, amount_cents: 1500, created_at: Date.UTC(2026, 1, 1, 2, 3) / 1000 },
  { trade_no: 'B2', plan_name: '标准套餐', cycle_label: '季付', status: '待支付', pending: true, amount_cents: 3990, created_at: 0 },
  { trade_no: 'C3', plan_name: '标准套餐', cycle_label: '月付', status: '已完成', pending: false, amount_cents: 2500, created_at: 0 },
  { trade_no: 'D4', plan_name: '标准套餐', cycle_label: '月付', status: '已取消', pending: false, amount_cents: 2500, created_at: 0 },
];

test('order records: rows, status colours, and each row arms its own cancel', async () => {
  await h.answer('goOrders', { value: ORDERS });
  await h.push(readyState());
  await h.click('#tab-mine');
  await h.click('[data-act=openOrders]');
  await h.flush();
  assert.deepEqual(await shopView(), [true, 'orders', '订单记录']);
  const rows = await h.eval(() => [...document.querySelectorAll('.order-row')].map((r) => [
    r.querySelector('.order-top span').textContent, r.querySelector('.order-status').className,
    r.querySelector('.order-bottom span').textContent, r.querySelectorAll('.order-links button').length]));
  assert.deepEqual(rows, [
    ['入门套餐 · 月付', 'order-status pending', '¥15 · 2026-02-01 10:03', 2],
    ['标准套餐 · 季付', 'order-status pending', '¥39.90 · ', 2],
    ['标准套餐 · 月付', 'order-status done', '¥25 · ', 0],
    ['标准套餐 · 月付', 'order-status', '¥25 · ', 0],
  ]);
  const cancel = (i) => h.click(`.order-row:nth-child(${i}) >> text=取消`);
  await cancel(1);
  await h.click('.order-row:nth-child(2) >> text=取消');
  assert.deepEqual(await h.calls('goCancelOrder'), []);
  assert.equal(await h.eval(() => document.querySelector('.order-row:nth-child(2) .danger-link').textContent), '确认取消');
  await h.click('.order-row:nth-child(2) >> text=确认取消');
  assert.deepEqual(await h.calls('goCancelOrder'), [['B2']]);
  assert.equal(await h.lastToast(), '订单已取消');
  assert.equal((await h.calls('goOrders')).length, 2);
  // Opened from the account pane, back closes the shop.
  await h.press('Escape');
  assert.deepEqual((await shopView()).slice(0, 1), [false]);
});

test('order records from the plan list go back to it; empty and failed lists say so', async () => {
  await h.answer('goOrders', { value: null });
  await h.push(readyState());
  await h.eval(() => openShop('list'));
  await h.click('#shop-orders-link');
  await h.flush();
  assert.equal(await h.text('orders-empty'), '还没有订单');
  await h.click('#shop .back');
  assert.deepEqual(await shopView(), [true, 'list', '商店']);
  await h.answer('goOrders', { reject: '超时' });
  await h.click('#shop-orders-link');
  await h.flush();
  assert.equal(await h.text('orders-empty'), '订单加载失败');
});

test('resuming an order pays it with the chosen method and waits for it', async () => {
  await h.answer('goOrders', { value: ORDERS });
  await h.push(readyState());
  await h.eval(() => openShop('orders'));
  await h.flush();
  await h.push(readyState({ pending_order: PO }));
  await h.click('.order-row:nth-child(1) >> text=去支付');
  await h.flush();
  assert.deepEqual(await h.calls('goResumeOrder'), [['A1', 1]]);
  assert.deepEqual(await shopView(), [true, 'wait', '待支付订单']);
});

test('coming back to the window checks a pending order at most every 3 s', async () => {
  await h.push(readyState());
  await h.eval(() => window.dispatchEvent(new Event('focus')));
  assert.deepEqual(await h.calls('goCheckOrder'), []);
  await h.push(readyState({ pending_order: PO }));
  for (let i = 0; i < 3; i++) {
    await h.eval(() => window.dispatchEvent(new Event('focus')));
    await h.tick(1000);
  }
  await h.eval(() => window.dispatchEvent(new Event('focus')));
  assert.equal((await h.calls('goCheckOrder')).length, 2);
});

test('gift cards: the reason stays in the sheet; success closes it', async () => {
  await h.push(readyState());
  await h.eval(() => openRedeem());
  await h.click('#redeem-ok');
  assert.equal(await h.text('redeem-error'), '请输入兑换码');
  await h.answer('goRedeemGiftCard', { reject: '兑换码已被使用' });
  await h.page.fill('#redeem-code', ' VQR-1 ');
  await h.page.press('#redeem-code', 'Enter');
  await h.flush();
  assert.equal(await h.text('redeem-error'), '兑换码已被使用');
  assert.deepEqual(await h.toasts(), []);
  await h.tick(5000);
  assert.ok(await h.visible('redeem-error'));
  await h.answer('goRedeemGiftCard', { value: '已到账 ¥50' });
  await h.click('#redeem-ok');
  await h.flush();
  assert.ok(!(await h.visible('sheet-redeem')));
  assert.equal(await h.lastToast(), '已到账 ¥50');
  await h.eval(() => openRedeem());
  assert.deepEqual([await h.page.inputValue('#redeem-code'), await h.visible('redeem-error')], ['', false]);
  await h.answer('goRedeemGiftCard', { value: '' });
  await h.page.fill('#redeem-code', 'VQR-2');
  await h.click('#redeem-ok');
  await h.flush();
  assert.equal(await h.lastToast(), '兑换成功');
  assert.deepEqual(await h.calls('goRedeemGiftCard'), [['VQR-1'], ['VQR-1'], ['VQR-2']]);
});

test('a shop load still running at sign-out is dropped, not shown to the next account', async () => {
  await h.answer('goLoadShop', { manual: true });
  await h.push(readyState());
  await h.eval(() => openShop('list'));
  await h.push({ phase: 'need_login' });
  await h.push(readyState({ account: { email: 'other@example.com', balance_cents: 0 } }));
  await h.settle('goLoadShop', { value: SHOP });
  assert.equal(await h.eval(() => shop.data), null);
  await h.eval(() => openShop('list'));
  assert.equal(await h.text('list-empty'), '正在加载套餐');
  assert.equal(await h.pending('goLoadShop'), 1);
  await h.settle('goLoadShop', { value: { ...SHOP, plans: SHOP.plans.slice(0, 1) } });
  assert.equal(await h.eval(() => document.querySelectorAll('#plan-cards .plan-card').length), 1);
});
