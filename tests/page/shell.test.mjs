// The page shell: formatters, screen choice, one-shot notices, toasts, the
// update and verification sheets, the Escape order, calling helpers, and the
// document's own guarantees (no outside resource, outside text as text).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Host, closeBrowser, readyState, nodes, GiB, SHOP } from './harness.mjs';
import { assemblePage } from './assemble.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });
beforeEach(async () => { await h.reset(); });

const TiB = 1024 * GiB;

test('formatters', async () => {
  const cases = {
    formatBytes: [[0, '0 B'], [-5, '0 B'], [null, '0 B'], [1, '1 B'], [1023, '1023 B'], [1024, '1.00 KB'],
      [1536, '1.50 KB'], [10 * 1024, '10.0 KB'], [1048576, '1.00 MB'], [15 * GiB, '15.0 GB'],
      [3 * TiB, '3.00 TB'], [2048 * TiB, '2048.0 TB']],
    formatTraffic: [[0, '0 GB'], [null, '0 GB'], [100 * GiB, '100 GB'], [1024 * GiB, '1 TB'], [3 * TiB, '3 TB'],
      [1536 * GiB, '1536 GB'], [1.5 * GiB, '1.50 GB'], [512 * 1024 * 1024, '512.0 MB']],
    fmtPrice: [[0, '¥0'], [5, '¥0.05'], [100, '¥1'], [1500, '¥15'], [1990, '¥19.90'], [123456, '¥1234.56'], [null, '¥0']],
    formatRate: [[2, '2'], [1, '1'], [0.5, '0.5'], [0.333, '0.33'], [1.25, '1.25'], [1.1, '1.1'], [0.999, '1']],
  };
  const got = await h.eval((c) => {
    const out = {};
    for (const [fn, rows] of Object.entries(c)) out[fn] = rows.map(([arg]) => window[fn](arg));
    return out;
  }, cases);
  for (const [fn, rows] of Object.entries(cases)) {
    rows.forEach(([arg, want], i) => assert.equal(got[fn][i], want, `${fn}(${arg})`));
  }
});

test('dates in local time and relative ages', async () => {
  const now = await h.now();
  // 2026-01-31 16:30 UTC is already 1 February in Shanghai.
  const edge = Date.UTC(2026, 0, 31, 16, 30) / 1000;
  const cases = [
    ['formatDate', 0, '长期有效'], ['formatDate', edge, '2026-02-01'],
    ['formatDateTime', 0, ''], ['formatDateTime', edge, '2026-02-01 00:30'],
    ['formatDateTime', Date.UTC(2025, 11, 9, 1, 5) / 1000, '2025-12-09 09:05'],
    ['formatAgo', 0, '尚未获取'], ['formatAgo', now - 59, '刚刚更新'], ['formatAgo', now + 30, '刚刚更新'],
    ['formatAgo', now - 60, '1 分钟前更新'], ['formatAgo', now - 3599, '59 分钟前更新'],
    ['formatAgo', now - 3600, '1 小时前更新'], ['formatAgo', now - 86399, '23 小时前更新'],
    ['formatAgo', now - 3 * 86400 - 5, '3 天前更新'],
  ];
  const got = await h.eval((c) => c.map(([fn, arg]) => window[fn](arg)), cases);
  cases.forEach(([fn, arg, want], i) => assert.equal(got[i], want, `${fn}(${arg})`));
});

test('the screen follows the phase, and the host is asked for the state once the page listens', async () => {
  assert.deepEqual(await h.calls('goReady'), [[]]);
  assert.equal(await h.text('starting-text'), '正在启动');
  const cases = [
    [{ phase: 'starting', progress: '正在连接服务器' }, 'screen-starting'],
    [{ phase: 'need_login' }, 'screen-login'],
    [readyState(), 'screen-main'],
    [{ phase: 'fatal' }, 'screen-fatal'],
    [{ phase: 'rebooting' }, 'screen-starting'],
  ];
  for (const [s, screen] of cases) {
    await h.push(s);
    const active = await h.eval(() => [...document.querySelectorAll('.screen.active')].map((e) => e.id));
    assert.deepEqual(active, [screen], JSON.stringify(s));
  }
  await h.push({ phase: 'starting', progress: '正在连接服务器' });
  assert.equal(await h.text('starting-text'), '正在连接服务器');
  await h.push({ phase: 'fatal' });
  assert.equal(await h.text('fatal-text'), '发生了未知错误');
  await h.push({ phase: 'fatal', error: '数据目录不可写' });
  assert.equal(await h.text('fatal-text'), '数据目录不可写');
  await h.click('#screen-fatal button');
  assert.deepEqual(await h.calls('goQuit'), [[]]);
});

test('tips and payment messages are shown once, and not again for an old counter after sign-in', async () => {
  await h.push({ phase: 'need_login', purchase_seq: 5, tip_seq: 7, tip: '旧提示' });
  await h.push(readyState({ purchase_seq: 5, tip_seq: 7, tip: '旧提示' }));
  assert.deepEqual(await h.toasts(), []);
  await h.push(readyState({ purchase_seq: 6, tip_seq: 7, tip: '旧提示' }));
  assert.deepEqual(await h.toasts(), ['支付成功']);
  await h.push(readyState({ purchase_seq: 6, tip_seq: 8, tip: '节点列表已更新' }));
  await h.push(readyState({ purchase_seq: 6, tip_seq: 8, tip: '节点列表已更新' }));
  await h.push(readyState({ purchase_seq: 6, tip_seq: 9, tip: '节点列表已更新' }));
  await h.push(readyState({ purchase_seq: 7, purchase_message: '套餐已开通', tip_seq: 9, tip: '节点列表已更新' }));
  assert.deepEqual(await h.toasts(), ['支付成功', '节点列表已更新', '节点列表已更新', '套餐已开通']);
});

test('a toast stays 3.2 s after the latest one, and an empty text shows nothing', async () => {
  await h.eval(() => window.__onToast('第一条'));
  await h.tick(900);
  await h.eval(() => { window.__onToast(''); window.__onToast('第二条'); });
  assert.equal(await h.text('toast'), '第二条');
  const shown = () => h.eval(() => document.getElementById('toast').classList.contains('show'));
  await h.tick(3100);
  assert.ok(await shown());
  await h.tick(400);
  assert.ok(!(await shown()));
});

test('calls: a missing binding fails, a rejection is shown, and null is success', async () => {
  await h.push(readyState());
  const r = await h.eval(async () => {
    const missing = await call('goNoSuchThing');
    window.goBroken = () => Promise.reject(new Error('服务器繁忙'));
    const broken = await call('goBroken');
    window.goPlain = () => Promise.reject('账号已被锁定');
    const quiet = await callQuiet('goPlain');
    const gone = await callQuiet('goNoSuchThing');
    const ok = await call('goRefreshSubscription');
    return [missing === FAILED, broken === FAILED, quiet, gone, ok === null];
  });
  assert.deepEqual(r, [true, true, { error: '账号已被锁定' }, { error: '功能不可用' }, true]);
  assert.deepEqual(await h.toasts(), ['服务器繁忙']);
});

test('update sheet: later hides an optional update; a forced one cannot be closed', async () => {
  const update = { version: '0.7.0', url: 'https://example.com/dl', note: '修复连接问题\n提升速度' };
  await h.push(readyState({ update }));
  assert.ok(await h.visible('sheet-update'));
  assert.equal(await h.text('update-version'), '新版本 0.7.0');
  assert.equal(await h.text('update-note'), '修复连接问题\n提升速度');
  await h.click('text=前往下载');
  assert.deepEqual(await h.calls('goOpenURL'), [['https://example.com/dl']]);
  await h.click('#update-later');
  await h.push(readyState({ update }));
  assert.ok(!(await h.visible('sheet-update')));

  await h.push(readyState({ update: { ...update, force: true } }));
  assert.ok(await h.visible('sheet-update'));
  assert.ok(!(await h.visible('update-later')));
  await h.press('Escape');
  assert.ok(await h.visible('sheet-update'));
});

test('verification sheet: shown on alert, kept away once dismissed, back after a working connection', async () => {
  await h.push(readyState({ verify_alert: true, verify_failures: 4 }));
  assert.ok(await h.visible('sheet-verify'));
  assert.equal(await h.text('verify-line'), '已经连续 4 次连上节点后网络不通，每次都已自动断开。');
  await h.click('#sheet-verify >> text=知道了');
  await h.push(readyState({ verify_alert: true, verify_failures: 5 }));
  assert.ok(!(await h.visible('sheet-verify')));
  await h.push(readyState());
  await h.push(readyState({ verify_alert: true }));
  assert.equal(await h.text('verify-line'), '已经连续 3 次连上节点后网络不通，每次都已自动断开。');
  await h.click('#sheet-verify button:has-text("导出诊断日志")');
  assert.deepEqual(await h.calls('goExportDiagnostics'), [[]]);
  await h.click('text=去换节点');
  assert.ok(!(await h.visible('sheet-verify')));
  assert.ok(await h.visible('pane-nodes'));
});

test('Escape closes one layer per press: verification, access, history, then the shop', async () => {
  await h.answer('goLoadShop', { value: SHOP });
  await h.push(readyState({ access: 'expired', access_prompt: 1, verify_alert: true }));
  await h.eval(() => { openShop('orders'); });
  await h.eval(() => openHistory());
  // The shop hides the access sheet when it opens; show both sheets again over it.
  await h.eval(() => { show($('sheet-access'), true); show($('sheet-verify'), true); });
  const layers = async () => {
    const out = [];
    for (const id of ['sheet-verify', 'sheet-access', 'history', 'shop']) if (await h.visible(id)) out.push(id);
    return out;
  };
  assert.deepEqual(await layers(), ['sheet-verify', 'sheet-access', 'history', 'shop']);
  await h.press('Escape');
  assert.deepEqual(await layers(), ['sheet-access', 'history', 'shop']);
  await h.press('Escape');
  assert.deepEqual(await layers(), ['history', 'shop']);
  await h.press('Escape');
  assert.deepEqual(await layers(), ['shop']);
  await h.press('Escape');
  assert.deepEqual(await layers(), []);
});

test('leaving the main screen closes its layers and forgets dismissals', async () => {
  await h.answer('goLoadShop', { value: SHOP });
  await h.push(readyState({ access: 'expired', access_prompt: 2, update: { version: '0.7.0', url: 'https://x.test/' } }));
  await h.click('#update-later');
  await h.click('#sheet-access >> text=稍后再说');
  await h.eval(() => { openShop(); openHistory(); });
  await h.push({ phase: 'need_login' });
  for (const id of ['shop', 'history', 'sheet-access', 'sheet-update', 'sheet-redeem']) {
    assert.ok(!(await h.visible(id)), id);
  }
  await h.push(readyState({ access: 'expired', access_prompt: 2, update: { version: '0.7.0', url: 'https://x.test/' } }));
  assert.ok(await h.visible('sheet-access'));
  assert.ok(await h.visible('sheet-update'));
});

const HOSTILE = [
  '<img src=x onerror="window.__pwned=1">',
  '</script><script>window.__pwned=2</script>',
  '"\'><svg onload="window.__pwned=3">',
  'W'.repeat(300),
];

test('outside text is written as text and never widens the window', async () => {
  const evil = HOSTILE.join(' ');
  const word = HOSTILE[3];
  const group = nodes(3);
  group.nodes[0].name = HOSTILE[0];
  group.nodes[1].name = word;
  group.nodes[2].name = HOSTILE[1];
  group.nodes[2].type = HOSTILE[2];
  group.name = word;
  const shop = structuredClone(SHOP);
  shop.plans[0].name = HOSTILE[0] + word;
  shop.plans[0].description = evil;
  shop.methods[0].name = word;
  await h.answer('goLoadShop', { value: shop });
  await h.answer('goOrders', { value: [{ trade_no: word, plan_name: HOSTILE[1], cycle_label: word, status: HOSTILE[0], pending: true, amount_cents: 100, created_at: 1 }] });
  await h.answer('goTrafficHistory', { value: [{ at: 1, used_bytes: 1, billed_bytes: 1 }] });
  const s = readyState({
    conn: 'disconnected', conn_error: evil, notice: evil, degraded: word, exit_ip: word, group,
    account: { email: word + '@example.com', balance_cents: 0 },
    subscription: { plan_name: evil, upload_bytes: 0, download_bytes: 0, total_bytes: 0, expired_at: 0, fetched_at: 0 },
    pending_order: { trade_no: word, plan_name: HOSTILE[0], cycle_label: word, price_cents: 100, created_at: 1 },
    session: { started_at: 1, upload_bytes: 1, download_bytes: 1, proxied_bytes: 1, billed_bytes: 1, node_name: word, rate: 2 },
    update: { version: word, url: 'https://x.test/', note: evil },
    verify_alert: true,
  });
  await h.push(s);
  assert.equal(await h.text('home-notice'), evil);
  assert.equal(await h.text('status-text'), evil);
  const check = async (where) => {
    assert.deepEqual(await h.hasHorizontalScroll(), [], where);
  };
  await check('home with sheets');
  await h.click('#update-later');
  await h.click('#sheet-verify >> text=知道了');
  await h.eval(() => toggleSessionDrawer());
  await check('home');
  for (const tab of ['nodes', 'mine']) {
    await h.click('#tab-' + tab);
    await check(tab);
  }
  assert.equal(await h.eval(() => document.querySelector('#nodes-list .node-name').textContent), HOSTILE[0]);
  await h.eval(() => openShop('list'));
  await h.flush();
  await check('shop list');
  await h.click('#plan-cards .plan-card');
  await check('plan');
  assert.equal(await h.eval(() => document.querySelector('.plan-desc').textContent), evil);
  await h.eval(() => shopShow('wait'));
  await check('wait');
  await h.eval(() => showOrders('list'));
  await h.flush();
  await check('orders');
  await h.eval(() => { closeShop(); openHistory(); });
  await check('history');
  await h.push({ phase: 'need_login', error: evil });
  await check('login');
  await h.push({ phase: 'fatal', error: evil });
  await check('fatal');
  await h.push({ phase: 'starting', progress: evil });
  await check('starting');
  const found = await h.eval(() => ({
    pwned: window.__pwned, injected: document.querySelectorAll('img, script:not(:first-of-type), [onerror], [onload]').length,
  }));
  assert.deepEqual(found, { pwned: undefined, injected: 0 });
  assert.deepEqual(await h.violations(), []);
  assert.deepEqual(h.errors, []);
});

test('the document fetches nothing and allows only its own script and style', async () => {
  const r = await h.eval(() => ({
    external: document.querySelectorAll('[src], [href], link, iframe, object, embed, use').length,
    csp: document.querySelector('meta[http-equiv="Content-Security-Policy"]').content,
    scripts: document.scripts.length,
    lang: document.documentElement.lang,
    title: document.title,
  }));
  assert.equal(r.external, 0);
  assert.match(r.csp, /default-src 'none'; style-src 'sha256-[A-Za-z0-9+/]+=*'; script-src 'sha256-[A-Za-z0-9+/]+=*'/);
  assert.equal(r.scripts, 1);
  assert.deepEqual([r.lang, r.title], ['zh-CN', 'Velquora']);
  // A script the policy does not name is refused.
  await h.eval(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__pwned = 9';
    document.body.appendChild(s);
  });
  assert.equal(await h.eval(() => window.__pwned), undefined);
  assert.equal((await h.violations()).length, 1);
});

test('the built document is the one the sources make', { skip: !process.env.VQ_PAGE_HTML && 'no CMake build given' }, () => {
  assert.equal(readFileSync(process.env.VQ_PAGE_HTML, 'utf8'), assemblePage());
});
