// The home pane: connect button and status line per connection state, the
// exit address, the session drawer, the traffic card, and the account access
// banner and sheet with their prompt counter.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser, readyState, nodes, GiB, NOW_S, SHOP } from './harness.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });
beforeEach(async () => { await h.reset(); });

const button = () => h.eval(() => {
  const b = document.getElementById('connect-btn');
  return {
    cls: ['on', 'busy'].filter((c) => b.classList.contains(c)).join(' '),
    disabled: b.disabled,
    label: b.getAttribute('aria-label'),
    linked: getComputedStyle(document.getElementById('icon-linked')).display !== 'none',
    idle: getComputedStyle(document.getElementById('icon-idle')).display !== 'none',
    dot: document.getElementById('status-dot').className,
    text: document.getElementById('status-text').textContent,
    err: document.getElementById('status-line').classList.contains('err'),
  };
});

test('connect button and status line for each connection state', async () => {
  const cases = [
    [{ conn: 'disconnected' }, { cls: '', disabled: false, label: '未连接', linked: false, idle: true, dot: 'dot', text: '未连接', err: false }],
    [{ conn: 'connecting' }, { cls: 'busy', disabled: true, label: '连接中', linked: false, idle: true, dot: 'dot busy', text: '连接中', err: false }],
    [{ conn: 'connecting', conn_progress: '正在检测出口 IP' }, { cls: 'busy', disabled: true, label: '连接中', linked: false, idle: true, dot: 'dot busy', text: '正在检测出口 IP', err: false }],
    [{ conn: 'connected', mode: 'proxy' }, { cls: 'on', disabled: false, label: '已连接', linked: true, idle: false, dot: 'dot on', text: '已连接 · 系统代理', err: false }],
    [{ conn: 'connected', mode: 'tun' }, { cls: 'on', disabled: false, label: '已连接', linked: true, idle: false, dot: 'dot on', text: '已连接 · 虚拟网卡', err: false }],
    [{ conn: 'disconnecting' }, { cls: 'busy', disabled: true, label: '断开中', linked: false, idle: true, dot: 'dot busy', text: '断开中', err: false }],
    [{ conn: 'disconnected', conn_error: '内核拒绝了这份配置' }, { cls: '', disabled: false, label: '未连接', linked: false, idle: true, dot: 'dot err', text: '内核拒绝了这份配置', err: true }],
    // A stale error does not show over a working connection, nor progress outside a connect.
    [{ conn: 'connected', conn_error: '旧错误', conn_progress: '旧进度' }, { cls: 'on', disabled: false, label: '已连接', linked: true, idle: false, dot: 'dot on', text: '已连接 · 系统代理', err: false }],
    [{ conn: 'weird' }, { cls: '', disabled: false, label: '未连接', linked: false, idle: true, dot: 'dot', text: '未连接', err: false }],
  ];
  for (const [over, want] of cases) {
    await h.push(readyState(over));
    assert.deepEqual(await button(), want, JSON.stringify(over));
  }
  await h.push(readyState({ conn: 'disconnected' }));
  await h.click('#connect-btn');
  await h.push(readyState({ conn: 'connected' }));
  await h.click('#connect-btn');
  assert.deepEqual([(await h.calls('goConnect')).length, (await h.calls('goDisconnect')).length], [1, 1]);
});

test('while the application checks the exit address the line says so, and no second query starts', async () => {
  await h.push(readyState({ conn: 'connected', exit_ip: '203.0.113.9', exit_ip_checking: true }));
  assert.equal(await h.text('exit-ip'), '正在查询出口 IP');
  await h.click('#exit-ip');
  assert.deepEqual(await h.calls('goRefreshExitIP'), []);
  await h.push(readyState({ conn: 'connected', exit_ip: '198.51.100.7' }));
  assert.equal(await h.text('exit-ip'), '出口 198.51.100.7');
});

test('exit address line, and the query text kept while the query runs', async () => {
  await h.push(readyState());
  assert.equal(await h.text('exit-ip'), '出口 IP 未获取 · 点击重试');
  await h.push(readyState({ exit_ip: '203.0.113.9 · 日本' }));
  assert.equal(await h.text('exit-ip'), '出口 203.0.113.9 · 日本');
  await h.answer('goRefreshExitIP', { manual: true });
  await h.click('#exit-ip');
  await h.click('#exit-ip');
  await h.push(readyState({ exit_ip: '203.0.113.9 · 日本' }));
  assert.equal(await h.text('exit-ip'), '正在查询出口 IP');
  assert.equal((await h.calls('goRefreshExitIP')).length, 1);
  await h.push(readyState({ exit_ip: '198.51.100.7' }));
  await h.settle('goRefreshExitIP');
  assert.equal(await h.text('exit-ip'), '出口 198.51.100.7');
});

test('session drawer: summary, rows, the rate chip only with a node, and no made-up direct figure', async () => {
  const MiB = 1024 * 1024;
  const session = { started_at: NOW_S - 100, upload_bytes: 10 * MiB, download_bytes: 90 * MiB, proxied_bytes: 60 * MiB, billed_bytes: 30 * MiB, rate: 0.5 };
  await h.push(readyState({ conn: 'connected' }));
  assert.ok(!(await h.visible('drawer-session')));
  await h.push(readyState({ conn: 'connected', session }));
  assert.ok(await h.visible('drawer-session'));
  assert.ok(!(await h.visible('session-body')));
  assert.equal(await h.text('session-summary'), '↑ 10.0 MB  ↓ 90.0 MB');
  await h.click('.drawer-head');
  assert.ok(await h.visible('session-body'));
  const rows = await h.eval(() => ['session-up', 'session-down', 'session-proxied', 'session-billed', 'session-node', 'session-hint'].map((i) => document.getElementById(i).textContent));
  // Up plus down less 走节点 also holds node traffic counted only at the
  // connection's close, so it is never shown as the direct share.
  assert.deepEqual(rows, ['10.0 MB', '90.0 MB', '60.0 MB', '≈ 30.0 MB', '',
    '直连流量不计入套餐；计入流量按走节点的流量和各节点倍率折算，为估算值。']);
  assert.ok(!(await h.visible('session-rate')));
  await h.push(readyState({ conn: 'connected', session: { ...session, node_name: '香港 01' } }));
  assert.ok(await h.visible('session-rate'));
  assert.equal(await h.text('session-rate'), '×0.5');
  assert.equal(await h.text('session-node'), '当前出口 香港 01');
  await h.click('text=流量记录');
  assert.ok(await h.visible('history'));
});

// A connected session pushes a state every second. Whatever a push leaves as
// it was must not be written again: an equal write still costs the engine a
// style, layout and paint pass.
test('a push writes only what it changes', async () => {
  const MiB = 1024 * 1024;
  const connected = (over = {}, session = {}) => readyState({
    conn: 'connected', exit_ip: '203.0.113.9 · 日本', access: 'expired', group: nodes(20), remote_dns_ready: true,
    // A third used: a width whose style text the engine rounds.
    subscription: { plan_name: '标准套餐', upload_bytes: 0, download_bytes: GiB, total_bytes: 3 * GiB, expired_at: NOW_S - 86400, fetched_at: NOW_S - 600 },
    session: { started_at: NOW_S, upload_bytes: MiB, download_bytes: 50 * MiB, proxied_bytes: 40 * MiB, billed_bytes: 60 * MiB, node_name: '节点 02 香港', rate: 1.5, ...session },
    ...over,
  });
  const changed = () => h.eval(() => {
    const records = window.__records.splice(0).concat(window.__observer.takeRecords());
    const ids = new Set();
    for (const r of records) {
      const t = r.target.nodeType === Node.TEXT_NODE ? r.target.parentElement : r.target;
      ids.add(t.id || t.closest('[id]').id + ' ' + t.tagName);
    }
    return [...ids].sort();
  });
  await h.push(connected());
  await h.eval(() => {
    window.__records = [];
    window.__observer = new MutationObserver((records) => window.__records.push(...records));
    window.__observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const cases = [
    ['the same state', connected(), []],
    // The drawer is closed: only its summary line shows the counters.
    ['the download counter moved', connected({}, { download_bytes: 51 * MiB }), ['session-summary']],
    ['the test cool-down started', connected({ test_cooldown: 5 }, { download_bytes: 51 * MiB }), ['btn-test-all', 'test-all-label']],
    ['the cool-down counts', connected({ test_cooldown: 4 }, { download_bytes: 51 * MiB }), ['test-all-label']],
    ['the plan was renewed', connected({ test_cooldown: 4, access: '' }, { download_bytes: 51 * MiB }),
      ['home-access', 'mine-plan', 'shop-desc', 'traffic-expiry']],
    ['the same state after the renewal', connected({ test_cooldown: 4, access: '' }, { download_bytes: 51 * MiB }), []],
  ];
  for (const [what, state, want] of cases) {
    await h.push(state);
    assert.deepEqual(await changed(), want, what);
  }
  assert.equal(await h.text('traffic-expiry'), '2026-02-28');
  assert.equal(await h.text('mine-plan'), '标准套餐');
  // Opened, the drawer shows the rows as they are now.
  await h.click('.drawer-head');
  assert.equal(await h.text('session-down'), '51.0 MB');
});

test('traffic card: bar colour by use, unlimited plans, used-up and expired marks', async () => {
  const card = () => h.eval(() => {
    const f = document.getElementById('traffic-fill');
    return [f.style.width, f.className, document.getElementById('traffic-used').textContent,
      document.getElementById('traffic-total').textContent, document.getElementById('traffic-expiry').textContent];
  });
  const sub = (usedGiB, totalGiB, expired_at = 0) => ({ upload_bytes: 0, download_bytes: usedGiB * GiB, total_bytes: totalGiB * GiB, expired_at, fetched_at: 0 });
  const cases = [
    [sub(79, 100), '', ['79%', 'bar-fill', '已用 79.0 GB', '共 100.0 GB', '长期有效']],
    [sub(80, 100), '', ['80%', 'bar-fill warn', '已用 80.0 GB', '共 100.0 GB', '长期有效']],
    [sub(94.9, 100), '', ['94.9%', 'bar-fill warn', '已用 94.9 GB', '共 100.0 GB', '长期有效']],
    [sub(95, 100), '', ['95%', 'bar-fill danger', '已用 95.0 GB', '共 100.0 GB', '长期有效']],
    [sub(150, 100), 'exhausted', ['100%', 'bar-fill danger', '已用完 · 150.0 GB', '共 100.0 GB', '长期有效']],
    [sub(5, 0), '', ['0%', 'bar-fill', '已用 5.00 GB', '不限', '长期有效']],
    [sub(5, 10, NOW_S - 86400), 'expired', ['50%', 'bar-fill', '已用 5.00 GB', '共 10.0 GB', '2026-02-28（已过期）']],
    // No plan is neither unlimited nor valid for ever.
    [sub(0, 0), 'no_plan', ['0%', 'bar-fill', '已用 0 B', '无套餐', '长期有效']],
  ];
  for (const [subscription, access, want] of cases) {
    await h.push(readyState({ subscription, access }));
    const got = await card();
    if (access === 'no_plan') {
      assert.ok(!(await h.visible('traffic-expiry-row')), 'no expiry without a plan');
      got[4] = want[4];
    } else {
      assert.ok(await h.visible('traffic-expiry-row'));
    }
    assert.deepEqual(got, want, JSON.stringify([subscription, access]));
  }
  await h.push(readyState({ subscription: undefined }));
  assert.ok(!(await h.visible('card-traffic')));
});

test('access banner and sheet texts for each blocked state', async () => {
  const sub = { upload_bytes: 0, download_bytes: 0, total_bytes: 200 * GiB, expired_at: NOW_S - 86400, fetched_at: 0 };
  const cases = [
    ['expired', '套餐已过期，续费后即可继续使用', '去续费', '套餐已过期',
      '你的套餐已于 2026-02-28 到期，节点已暂停服务。续费后即可继续使用。', '我已续费，刷新状态'],
    ['no_plan', '当前账号还没有套餐，购买后即可使用', '去购买', '还没有可用的套餐', '购买套餐后即可连接使用。', '我已购买，刷新状态'],
    ['exhausted', '本期流量已用完', '购买流量', '本期流量已用完',
      '本期 200 GB 流量已全部用完，节点已暂停服务。可以购买流量重置包，或续费、更换套餐。', '我已续费，刷新状态'],
  ];
  for (const [access, banner, btn, title, detail, recheck] of cases) {
    await h.reset();
    await h.push(readyState({ access, access_prompt: 1, subscription: sub }));
    const got = await h.eval(() => ['home-access-text', 'home-access-btn', 'access-title', 'access-detail', 'access-go', 'access-recheck']
      .map((i) => document.getElementById(i).textContent));
    assert.deepEqual(got, [banner, btn, title, detail, btn, recheck], access);
    assert.ok(await h.visible('sheet-access'));
  }
  await h.push(readyState({ access: '', access_prompt: 1 }));
  assert.ok(!(await h.visible('home-access')) && !(await h.visible('sheet-access')));
  await h.push(readyState({ access: 'banned_for_fun', access_prompt: 2 }));
  assert.ok(!(await h.visible('home-access')) && !(await h.visible('sheet-access')));
});

test('the access sheet comes back only for a newer prompt, and never over the shop', async () => {
  await h.answer('goLoadShop', { value: SHOP });
  const s = (prompt) => readyState({ access: 'no_plan', access_prompt: prompt });
  await h.push(s(3));
  assert.ok(await h.visible('sheet-access'));
  await h.click('#sheet-access >> text=稍后再说');
  await h.push(s(3));
  assert.ok(!(await h.visible('sheet-access')));
  assert.ok(await h.visible('home-access'));
  await h.push(s(4));
  assert.ok(await h.visible('sheet-access'));
  await h.press('Escape');
  await h.click('#home-access-btn');
  assert.ok(await h.visible('shop'));
  await h.push(s(5));
  assert.ok(!(await h.visible('sheet-access')));
  await h.eval(() => closeShop());
  await h.push(s(5));
  assert.ok(await h.visible('sheet-access'));
  // The redeem entry hides the sheet first, so the two are never stacked.
  await h.click('text=有兑换码？点此兑换');
  assert.ok(!(await h.visible('sheet-access')));
  assert.ok(await h.visible('sheet-redeem'));
  await h.push(s(5));
  assert.ok(!(await h.visible('sheet-access')));
});

test('recheck tells whether the plan has changed', async () => {
  await h.push(readyState({ access: 'expired', access_prompt: 1 }));
  await h.answer('goRecheckAccess', { value: 'expired' });
  await h.click('#access-recheck');
  await h.flush();
  await h.answer('goRecheckAccess', { value: '' });
  await h.click('#access-recheck');
  await h.flush();
  await h.answer('goRecheckAccess', { reject: '网络错误' });
  await h.click('#access-recheck');
  await h.flush();
  assert.deepEqual(await h.toasts(), ['套餐状态还没有变化。刚付完款的话，请稍等片刻再试', '套餐已生效，可以连接了', '网络错误']);
  assert.ok(!(await h.eval(() => document.getElementById('access-recheck').disabled)));
});

test('notices and the pending-order banner', async () => {
  const po = { trade_no: 'T1', plan_name: '标准套餐', cycle_label: '月付', price_cents: 2500, created_at: NOW_S };
  await h.push(readyState({ notice: '维护通知\n今晚 23 点', degraded: '正在使用缓存的节点配置', pending_order: po }));
  assert.equal(await h.text('home-notice'), '维护通知\n今晚 23 点');
  assert.equal(await h.text('home-degraded'), '正在使用缓存的节点配置');
  assert.equal(await h.text('home-order-text'), '有一笔待支付的订单：标准套餐 月付');
  assert.equal(await h.text('list-order-text'), '有一笔待支付的订单：标准套餐 月付');
  await h.push(readyState());
  for (const id of ['home-notice', 'home-degraded', 'home-order', 'home-access']) assert.ok(!(await h.visible(id)), id);
});

test('tabs switch panes', async () => {
  await h.push(readyState());
  for (const t of ['nodes', 'mine', 'home']) {
    await h.click('#tab-' + t);
    const active = await h.eval(() => [...document.querySelectorAll('.pane.active, .tab.active')].map((e) => e.id));
    assert.deepEqual(active, ['pane-' + t, 'tab-' + t]);
  }
});

// Connected but not working: the exit check or the chosen node's delay test
// failed. The status says what is wrong instead of a green light, and offers
// the automatic node (when the profile has one and it is not already chosen)
// or a reconnect.
test('a connection with a warning says so and offers a way out', async () => {
  const group = nodes(4);  // 节点 01 is the automatic one, 节点 02 chosen
  const auto = group.nodes[0].name;
  const noAuto = { ...group, nodes: group.nodes.map((n) => ({ ...n, type: 'Shadowsocks' })) };
  const view = () => h.eval(() => ({
    dot: document.getElementById('status-dot').className,
    text: document.getElementById('status-text').textContent,
    warn: document.getElementById('status-line').classList.contains('warn'),
    auto: !document.getElementById('btn-use-auto').closest('[hidden]'),
    reconnect: !document.getElementById('btn-warn-reconnect').closest('[hidden]'),
  }));
  const W = '所选节点测速失败，流量可能无法通过';
  const cases = [
    ['warning, automatic node offered', { conn: 'connected', warning: W, group },
      { dot: 'dot warn', text: W, warn: true, auto: true, reconnect: false }],
    ['warning while on the automatic node', { conn: 'connected', warning: W, group: { ...group, now: auto } },
      { dot: 'dot warn', text: W, warn: true, auto: false, reconnect: true }],
    ['warning, no automatic node', { conn: 'connected', warning: W, group: noAuto },
      { dot: 'dot warn', text: W, warn: true, auto: false, reconnect: true }],
    ['traffic flows again', { conn: 'connected', group },
      { dot: 'dot on', text: '已连接 · 系统代理', warn: false, auto: false, reconnect: false }],
    ['a stale warning after the disconnect', { conn: 'disconnected', warning: W, group },
      { dot: 'dot', text: '未连接', warn: false, auto: false, reconnect: false }],
  ];
  for (const [what, over, want] of cases) {
    await h.push(readyState(over));
    assert.deepEqual(await view(), want, what);
  }
  await h.push(readyState({ conn: 'connected', warning: W, group }));
  await h.click('#btn-use-auto');
  await h.flush();
  assert.deepEqual(await h.calls('goSelectNode'), [[auto]]);
  await h.push(readyState({ conn: 'connected', warning: W, group: noAuto }));
  await h.click('#btn-warn-reconnect');
  await h.flush();
  assert.deepEqual(await h.calls('goReconnect'), [[]]);
  assert.deepEqual(await h.calls('goConnect'), []);
});

test('home names the node in use, for the automatic selection the one it picked', async () => {
  const group = nodes(3);
  const auto = group.nodes[0].name;
  const cases = [
    [{ conn: 'connected', group }, '当前节点 ' + group.nodes[1].name],
    [{ conn: 'connected', group: { ...group, now: auto, auto_now: '节点 03 香港' } }, '当前节点 自动选择 · 节点 03 香港'],
    [{ conn: 'connected', group: { ...group, now: auto } }, '当前节点 自动选择'],
    [{ conn: 'disconnected', group }, ''],
  ];
  for (const [over, want] of cases) {
    await h.push(readyState(over));
    assert.equal(await h.visible('home-node') ? await h.text('home-node') : '', want, JSON.stringify(over.group.auto_now));
  }
});
