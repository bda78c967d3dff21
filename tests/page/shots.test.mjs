// Screenshots of every screen, pane, overlay and sheet in light and dark at
// 400 x 680, written to build/page-shots/ for a person to look at; each one is
// also checked for content cut off at the window's width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser, readyState, nodes, NOW_S, GiB, SHOP } from './harness.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });

const PO = { trade_no: 'VQ20260301120000123456', plan_name: '入门套餐', cycle_label: '月付', price_cents: 1500, method_id: 1, created_at: NOW_S };
const ORDERS = [
  { trade_no: 'A1', plan_name: '入门套餐', cycle_label: '月付', status: '待支付', pending: true, amount_cents: 1500, created_at: NOW_S - 120 },
  { trade_no: 'B2', plan_name: '标准套餐', cycle_label: '季付', status: '已完成', pending: false, amount_cents: 6990, created_at: NOW_S - 86400 * 40 },
  { trade_no: 'C3', plan_name: '标准套餐', cycle_label: '月付', status: '已取消', pending: false, amount_cents: 2500, created_at: NOW_S - 86400 * 90 },
];
const HISTORY = Array.from({ length: 14 }, (_, i) => ({ at: NOW_S - i * 9000, upload_bytes: 0, download_bytes: 0, used_bytes: (i + 1) * 311 * 1024 * 1024, billed_bytes: (i + 1) * 155 * 1024 * 1024 }));
const connected = (over = {}) => readyState({
  conn: 'connected', exit_ip: '203.0.113.45 · 日本', group: nodes(14),
  session: { started_at: NOW_S - 600, upload_bytes: 12 * 1024 * 1024, download_bytes: 480 * 1024 * 1024, proxied_bytes: 300 * 1024 * 1024, billed_bytes: 450 * 1024 * 1024, node_name: '节点 02 香港', rate: 1.5 },
  remote_dns_ready: true, remote_dns: true, remote_dns_delay_ms: 48,
  ...over,
});

// name → how to get there from a freshly loaded page.
const SCENES = {
  'starting': async () => h.push({ phase: 'starting', progress: '正在连接服务器' }),
  'fatal': async () => h.push({ phase: 'fatal', error: '数据目录不可写：拒绝访问。请检查磁盘空间或以当前用户重新安装。' }),
  'login': async () => {
    await h.answer('goLoginState', { value: { locked: false, remaining_attempts: 2, show_warning: true, hint: '再输错 2 次密码，账号将被锁定 1 小时' } });
    await h.push({ phase: 'need_login', error: '登录已过期，请重新登录' });
    await h.page.fill('#email', 'user@example.com');
    await h.page.focus('#password');
    await h.flush();
  },
  'register': async () => {
    await h.push({ phase: 'need_login' });
    await h.click('#link-register');
  },
  'forgot-locked': async () => {
    await h.answer('goLoginState', { value: { locked: true, remaining_seconds: 3000, hint: '账号已锁定' } });
    await h.push({ phase: 'need_login' });
    await h.click('#link-forgot');
    await h.page.fill('#email', 'user@example.com');
    await h.page.focus('#code');
    await h.flush();
    await h.tick(1000);
  },
  'home-disconnected': async () => h.push(readyState({ notice: '今晚 23:00–24:00 例行维护，期间可能短暂断线。', conn_error: '连接超时：节点没有响应，请换一个节点再试' })),
  'home-connecting': async () => h.push(readyState({ conn: 'connecting', conn_progress: '正在检测出口 IP…' })),
  'home-connected': async () => {
    await h.push(connected({ degraded: '正在使用缓存的节点配置（订阅服务器暂时无法访问）' }));
    await h.eval(() => toggleSessionDrawer());
  },
  'home-warning': async () => {
    const g = nodes(14);
    await h.push(connected({ warning: '所选节点测速失败，流量可能无法通过', group: g }));
  },
  'home-auto': async () => {
    const g = nodes(14);
    await h.push(connected({ group: { ...g, now: g.nodes[0].name, auto_now: '节点 05 香港' }, exit_ip_checking: true }));
  },
  'login-busy': async () => {
    await h.answer('goLogin', { manual: true });
    await h.push({ phase: 'need_login' });
    await h.page.fill('#email', 'user@example.com');
    await h.page.fill('#password', 'secret');
    await h.click('#btn-submit');
  },
  'sheet-export': async () => {
    await h.answer('goExportDiagnostics', { value: { path: '/home/user/.local/share/Velquora/diagnostics/velquora-diag-20260301-120000.txt', can_open_folder: true } });
    await h.push(readyState());
    await h.eval(() => { switchTab('mine'); exportDiag(); });
    await h.flush();
  },
  'shop-wait-unopened': async () => {
    await h.push(readyState({ pending_order: PO }));
    await h.eval(() => { shop.unopened = { trade: 'VQ20260301120000123456', url: 'https://pay.example.com/checkout?trade_no=VQ20260301120000123456&sign=0f3a9c6b2d1e8f7a' }; openShop('wait'); });
    await h.flush();
  },
  'home-blocked': async () => {
    await h.push(readyState({ access: 'exhausted', subscription: { plan_name: '标准套餐', upload_bytes: 10 * GiB, download_bytes: 95 * GiB, total_bytes: 100 * GiB, expired_at: NOW_S + 86400 * 9, fetched_at: NOW_S }, pending_order: PO }));
  },
  'nodes': async () => { await h.push(connected({ testing_nodes: ['节点 04 香港'], test_cooldown: 8 })); await h.eval(() => switchTab('nodes')); },
  'nodes-offline': async () => { await h.push(readyState({ group: { ...nodes(6), offline: true } })); await h.eval(() => switchTab('nodes')); },
  'mine': async () => { await h.push(connected({ pending_order: PO })); await h.eval(() => switchTab('mine')); },
  'mine-scrolled': async () => {
    await h.push(readyState({ access: 'expired' }));
    await h.eval(() => { switchTab('mine'); document.getElementById('main-content').scrollTop = 10000; });
  },
  'shop-list': async () => { await h.push(readyState({ pending_order: PO })); await h.eval(() => openShop('list')); await h.flush(); },
  'shop-plan': async () => {
    await h.push(readyState({ access: 'exhausted' }));
    await h.eval(() => openShopFor());
    await h.flush();
  },
  'shop-wait': async () => { await h.push(readyState({ pending_order: PO })); await h.eval(() => openShop('wait')); await h.flush(); },
  'shop-orders': async () => { await h.answer('goOrders', { value: ORDERS }); await h.push(readyState()); await h.eval(() => openShop('orders')); await h.flush(); },
  'history': async () => { await h.answer('goTrafficHistory', { value: HISTORY }); await h.push(readyState()); await h.eval(() => openHistory()); await h.flush(); },
  'sheet-access': async () => h.push(readyState({ access: 'expired', access_prompt: 1, subscription: { plan_name: '标准套餐', upload_bytes: 0, download_bytes: 0, total_bytes: 100 * GiB, expired_at: NOW_S - 86400 * 2, fetched_at: NOW_S } })),
  'sheet-confirm': async () => {
    await h.push(readyState());
    await h.eval(() => openShop('list'));
    await h.flush();
    await h.click('#plan-cards .plan-card >> text=入门套餐');
    await h.click('#btn-pay');
    await h.tick(3000);
  },
  'sheet-redeem': async () => {
    await h.answer('goRedeemGiftCard', { reject: '兑换码已被使用（2026-02-11 使用）' });
    await h.push(readyState());
    await h.eval(() => openRedeem());
    await h.page.fill('#redeem-code', 'VQR-7H2K-91QX');
    await h.click('#redeem-ok');
    await h.flush();
  },
  'sheet-update': async () => h.push(readyState({ update: { version: '0.7.0', url: 'https://example.com/dl', note: '· 连接更稳定\n· 修复了托盘菜单偶尔不响应的问题\n· 节点测速更快' } })),
  'sheet-update-forced': async () => h.push(readyState({ update: { version: '0.7.0', url: 'https://example.com/dl', force: true, note: '此版本修复了严重问题，必须更新后才能继续使用。' } })),
  'sheet-verify': async () => h.push(readyState({ verify_alert: true, verify_failures: 3 })),
  'toast': async () => { await h.push(readyState()); await h.eval(() => window.__onToast('测速太频繁会被机场风控，请等 8 秒')); },
};

for (const scheme of ['light', 'dark']) {
  test(`screenshots, ${scheme}`, async () => {
    const problems = {};
    for (const [name, go] of Object.entries(SCENES)) {
      await h.reset({ scheme });
      await h.answer('goLoadShop', { value: SHOP });
      await go();
      // Let transitions finish before the picture.
      await h.page.waitForTimeout(250);
      await h.shot(`${name}-${scheme}`);
      const wide = await h.hasHorizontalScroll();
      if (wide.length) problems[name] = wide;
    }
    assert.deepEqual(problems, {});
    assert.deepEqual(h.errors, []);
  });
}
