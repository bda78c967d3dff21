// The nodes pane, the account pane and the traffic history.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser, readyState, nodes, NOW_S, GiB } from './harness.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });
beforeEach(async () => {
  await h.reset();
  await h.eval(() => switchTab('nodes'));
});

const rows = () => h.eval(() => [...document.querySelectorAll('#nodes-list .node')].map((r) => {
  const d = r.querySelector('.delay');
  return [r.querySelector('.node-name').textContent, d.className, d.textContent, d.title, !!d.querySelector('svg'), r.classList.contains('now')];
}));

test('delay cells by band, usability and running tests', async () => {
  const group = {
    name: '节点选择', now: 'b',
    nodes: [
      { name: 'a', type: 'Shadowsocks', delay_ms: 149, usable: true },
      { name: 'b', type: 'Vmess', delay_ms: 150, usable: true },
      { name: 'c', type: 'Trojan', delay_ms: 399, usable: true },
      { name: 'd', type: 'Trojan', delay_ms: 400, usable: true },
      { name: 'e', type: 'Trojan', delay_ms: 0, usable: true },
      { name: 'f', type: 'Trojan', delay_ms: 120, usable: false },
      { name: 'g', type: 'Trojan', delay_ms: 80, usable: true },
    ],
  };
  await h.push(readyState({ conn: 'connected', group, testing_nodes: ['g'] }));
  assert.deepEqual(await rows(), [
    ['a', 'delay fast', '149 ms', '点击单独测速', false, false],
    ['b', 'delay medium', '150 ms', '点击单独测速', false, true],
    ['c', 'delay medium', '399 ms', '点击单独测速', false, false],
    ['d', 'delay slow', '400 ms', '点击单独测速', false, false],
    ['e', 'delay untested', '测速', '点击单独测速', false, false],
    ['f', 'delay dead', '超时', '点击单独测速', false, false],
    ['g', 'delay', '', '测速中', true, false],
  ]);
  assert.equal(await h.text('group-name'), '节点选择 · 7 个节点');
  await h.push(readyState({ conn: 'connected', group, testing: true }));
  assert.ok((await rows()).every((r) => r[4]));
  assert.deepEqual(await h.eval(() => [document.getElementById('test-all-label').textContent, document.getElementById('btn-test-all').disabled]), ['测速中', true]);
});

test('a click on the delay tests that node alone; elsewhere on the row selects it', async () => {
  await h.push(readyState({ conn: 'connected', group: nodes(3) }));
  await h.click('#nodes-list .node:nth-child(3) .delay');
  await h.click('#nodes-list .node:nth-child(1) .node-name');
  assert.deepEqual(await h.calls('goTestNode'), [['节点 03 香港']]);
  assert.deepEqual(await h.calls('goSelectNode'), [['节点 01 香港']]);
  await h.answer('goSelectNode', { reject: '节点不存在' });
  await h.click('#nodes-list .node:nth-child(2)');
  await h.flush();
  assert.equal(await h.lastToast(), '节点不存在');
  await h.push(readyState({ conn: 'disconnected', group: nodes(3) }));
  await h.click('#nodes-list .node:nth-child(3) .delay');
  assert.equal(await h.lastToast(), '请先连接');
});

test('a cached list: no delays, no test button, the choice applies at the next connection', async () => {
  const group = { ...nodes(2), offline: true };
  await h.push(readyState({ conn: 'disconnected', group }));
  assert.equal(await h.text('group-name'), '未连接 · 选择将在下次连接时生效');
  assert.ok(!(await h.visible('btn-test-all')));
  assert.deepEqual((await rows()).map((r) => [r[1], r[2]]), [['delay', ''], ['delay', '']]);
  // The empty cell has no size of its own; the click still lands on the row.
  await h.page.locator('#nodes-list .node:nth-child(1) .delay').dispatchEvent('click');
  await h.flush();
  assert.deepEqual(await h.calls('goTestNode'), []);
  assert.deepEqual(await h.calls('goSelectNode'), [['节点 01 香港']]);
  assert.equal(await h.lastToast(), '已选择 节点 01 香港，下次连接时生效');
  await h.push(readyState({ conn: 'connected', group }));
  assert.equal(await h.text('group-name'), '正在获取节点列表');
});

test('empty node lists', async () => {
  // An account that cannot connect is told why, not promised a list.
  for (const [over, text] of [[{ conn: 'connected' }, '内核未返回节点列表'], [{ conn: 'disconnected', group: { name: 'x', now: '', nodes: null } }, '第一次连接之后，这里就能换节点了'],
    [{ conn: 'disconnected', access: 'no_plan' }, '当前账号还没有套餐，购买后即可使用'], [{ conn: 'disconnected', access: 'expired' }, '套餐已过期，续费后即可继续使用']]) {
    await h.push(readyState(over));
    assert.equal(await h.text('nodes-empty'), text);
    assert.ok(await h.visible('nodes-empty'));
    assert.ok(!(await h.visible('nodes-bar')));
  }
});

test('the cool-down counts on the button without rebuilding the list', async () => {
  const group = nodes(20);
  await h.push(readyState({ conn: 'connected', group }));
  await h.eval(() => { window.__row = document.querySelector('#nodes-list .node'); });
  for (let s = 10; s >= 1; s--) {
    await h.push(readyState({ conn: 'connected', group: structuredClone(group), test_cooldown: s, session: { upload_bytes: s } }));
    assert.deepEqual(await h.eval(() => [document.getElementById('test-all-label').textContent, document.getElementById('btn-test-all').disabled]), [s + ' 秒', true]);
  }
  assert.ok(await h.eval(() => window.__row === document.querySelector('#nodes-list .node')));
  await h.push(readyState({ conn: 'connected', group }));
  assert.equal(await h.text('test-all-label'), '测速');
  // A changed delay is written into the row that shows it.
  const changed = structuredClone(group);
  changed.nodes[0].delay_ms = 999;
  await h.push(readyState({ conn: 'connected', group: changed }));
  assert.equal((await rows())[0][2], '999 ms');
});

test('testing all nodes: not connected, cooling, running, allowed', async () => {
  const s = (over) => readyState({ group: nodes(2), ...over });
  await h.push(s({ conn: 'disconnected' }));
  await h.eval(() => testAll());
  await h.push(s({ conn: 'connected', test_cooldown: 7 }));
  await h.eval(() => testAll());
  await h.push(s({ conn: 'connected', testing: true }));
  await h.eval(() => testAll());
  await h.push(s({ conn: 'connected' }));
  await h.click('#btn-test-all');
  assert.deepEqual(await h.toasts(), ['请先连接', '测速太频繁会被机场风控，请等 7 秒']);
  assert.deepEqual(await h.calls('goTestAll'), [[]]);
});

test('account pane: account, plan, entries, take-over and routing', async () => {
  await h.push(readyState({ access: 'expired', pending_order: { trade_no: 'T', plan_name: 'p', cycle_label: 'c', price_cents: 1, created_at: 1 } }));
  const texts = await h.eval(() => ['mine-email', 'mine-plan', 'mine-balance', 'shop-desc', 'orders-desc', 'sub-fetched', 'version-line'].map((i) => document.getElementById(i).textContent));
  assert.deepEqual(texts, ['user@example.com', '标准套餐（已过期）', '¥ 12.50', '套餐已过期，续费后即可继续使用', '有一笔待支付的订单', '10 分钟前更新', 'Velquora 0.6.4']);
  await h.push({ ...readyState(), account: undefined, subscription: undefined });
  const empty = await h.eval(() => ['mine-email', 'mine-plan', 'mine-balance', 'shop-desc', 'orders-desc', 'sub-fetched'].map((i) => document.getElementById(i).textContent));
  assert.deepEqual(empty, ['--', '无套餐', '--', '购买或续费套餐', '查看、继续支付或取消订单', '尚未获取']);

  const seg = () => h.eval(() => ['mode-proxy', 'mode-tun', 'routing-rule', 'routing-global'].filter((i) => document.getElementById(i).classList.contains('active')));
  await h.push(readyState());
  assert.deepEqual(await seg(), ['mode-proxy', 'routing-rule']);
  assert.equal(await h.text('mode-desc'), '无需管理员权限；不走系统代理的程序（部分游戏、命令行工具）不生效');
  assert.equal(await h.text('routing-desc'), '国内网站直连，国外走节点。更快也更省流量；个别站点可能被规则判错');
  await h.click('#tab-mine');
  await h.click('#mode-proxy');
  await h.click('#routing-rule');
  await h.click('#mode-tun');
  await h.click('#routing-global');
  assert.deepEqual(await h.calls('goSetMode'), [['tun']]);
  assert.deepEqual(await h.calls('goSetRouting'), [['global']]);
  assert.equal(await h.lastToast(), '接下来会请求管理员权限，同意后才能接管全部流量');
  await h.push(readyState({ mode: 'tun', routing: 'global' }));
  assert.deepEqual(await seg(), ['mode-tun', 'routing-global']);
  assert.equal(await h.text('mode-desc'), '接管全部流量，包括不走系统代理的程序。每次连接需要授权一次');
  assert.equal(await h.text('routing-desc'), '全部流量走节点，包括国内网站。速度更慢、消耗套餐流量，但不会被规则漏掉');
});

test('without the virtual adapter the mode cannot be chosen', async () => {
  await h.eval(() => { window.__tunAvailable = false; });
  await h.push(readyState());
  assert.ok(await h.eval(() => document.getElementById('mode-tun').disabled));
  assert.equal(await h.text('mode-desc'), '虚拟网卡模式尚未开放。当前为系统代理模式，无需管理员权限；不走系统代理的程序不生效。');
  await h.eval(() => setMode('tun'));
  assert.equal(await h.lastToast(), '虚拟网卡模式尚未开放，敬请期待');
  assert.deepEqual(await h.calls('goSetMode'), []);
});

test('remote DNS: unusable without a relay, switching tests first, failures say why', async () => {
  const dns = () => h.eval(() => [
    document.getElementById('dns-off').disabled, document.getElementById('dns-on').disabled,
    !document.getElementById('btn-dns-test').hidden, document.getElementById('btn-dns-test').textContent,
    document.getElementById('dns-desc').textContent,
    ['dns-off', 'dns-on'].find((i) => document.getElementById(i).classList.contains('active'))]);
  await h.push(readyState());
  assert.deepEqual(await dns(), [true, true, false, '测试', '服务器尚未配置 DNS 中转，这个开关暂时用不了', 'dns-off']);
  await h.eval(() => setRemoteDNS(true));
  assert.deepEqual(await h.calls('goSetRemoteDNS'), []);

  await h.push(readyState({ remote_dns_ready: true }));
  assert.deepEqual(await dns(), [false, false, true, '测试', '本地 DNS 被污染、节点连不上时打开它。开启时会先测一次，测不通不会生效', 'dns-off']);
  await h.answer('goSetRemoteDNS', { reject: '还没有可用的 DNS 中转：中转服务器连不上' });
  await h.click('#tab-mine');
  await h.click('#dns-on');
  await h.flush();
  assert.deepEqual(await h.toasts(), ['正在测试中转，最多 15 秒', '还没有可用的 DNS 中转：中转服务器连不上']);
  await h.answer('goSetRemoteDNS', { value: null });
  await h.click('#dns-on');
  await h.flush();
  assert.equal(await h.lastToast(), '远程 DNS 已开启');
  assert.deepEqual(await h.calls('goSetRemoteDNS'), [[true], [true]]);

  await h.push(readyState({ remote_dns_ready: true, remote_dns_testing: true }));
  assert.deepEqual(await dns(), [true, true, true, '测试中', '正在测试中转是否可用，最多 15 秒', 'dns-off']);
  await h.push(readyState({ remote_dns_ready: true, remote_dns: true, remote_dns_delay_ms: 42 }));
  assert.deepEqual(await dns(), [false, false, true, '测试', '节点域名经中转解析，不受本地 DNS 污染影响　·　中转 42 ms', 'dns-on']);
  await h.answer('goTestRemoteDNS', { value: 37 });
  await h.click('#btn-dns-test');
  await h.flush();
  assert.equal(await h.lastToast(), '中转可用，往返 37 ms');
  await h.answer('goTestRemoteDNS', { reject: '中转已连上，但没有收到 DNS 应答' });
  await h.click('#btn-dns-test');
  await h.flush();
  assert.equal(await h.lastToast(), '中转已连上，但没有收到 DNS 应答');
  await h.click('#dns-off');
  await h.flush();
  assert.equal(await h.lastToast(), '远程 DNS 已关闭');
});

test('profile refresh, diagnostics, sign-out and quit', async () => {
  await h.push(readyState());
  await h.click('#tab-mine');
  await h.answer('goRefreshSubscription', { manual: true });
  await h.click('#btn-refresh');
  assert.deepEqual(await h.eval(() => [document.getElementById('btn-refresh').textContent, document.getElementById('btn-refresh').disabled]), ['刷新中', true]);
  await h.settle('goRefreshSubscription', { value: null });
  assert.deepEqual(await h.eval(() => [document.getElementById('btn-refresh').textContent, document.getElementById('btn-refresh').disabled]), ['刷新', false]);
  assert.equal(await h.lastToast(), '节点配置已更新');
  await h.click('#pane-mine [data-act=exportDiag]');
  await h.click('#pane-mine [data-act=doLogout]');
  // Quitting is always on offer, tray or not.
  await h.click('#btn-quit');
  assert.deepEqual([await h.calls('goExportDiagnostics'), await h.calls('goLogout'), await h.calls('goQuit')], [[[]], [[]], [[]]]);
});

// The running core keeps the profile it started with, so a refresh while
// connected says that a reconnect applies it and offers one.
test('a refresh while connected offers the reconnect that applies it', async () => {
  await h.push(readyState({ conn: 'connected' }));
  await h.click('#tab-mine');
  await h.click('#btn-refresh');
  await h.flush();
  assert.deepEqual(await h.toasts(), []);
  assert.ok(await h.visible('sub-stale'));
  await h.push(readyState({ conn: 'connected' }));
  assert.ok(await h.visible('sub-stale'), 'kept across states while connected');
  await h.click('#btn-sub-reconnect');
  await h.flush();
  assert.deepEqual(await h.calls('goReconnect'), [[]]);
  await h.push(readyState({ conn: 'connecting' }));
  await h.push(readyState({ conn: 'connected' }));
  assert.ok(!(await h.visible('sub-stale')), 'the reconnect applied it');
  await h.answer('goRefreshSubscription', { reject: '订阅下载失败' });
  await h.click('#btn-refresh');
  await h.flush();
  assert.ok(!(await h.visible('sub-stale')));
  assert.equal(await h.lastToast(), '订阅下载失败');
});

// The path of a report is long and is what the user needs next: it stays on
// screen until dismissed, with the folder to open and the path to copy.
test('the export result stays until dismissed, with its folder and its path', async () => {
  const path = '/home/u/.local/share/Velquora/diagnostics/velquora-diag-20260301-120000.txt';
  await h.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await h.push(readyState());
  await h.click('#tab-mine');
  await h.answer('goExportDiagnostics', { value: { path, can_open_folder: true } });
  await h.click('#pane-mine [data-act=exportDiag]');
  await h.flush();
  // Long past a toast's 3.2 s.
  await h.tick(10_000);
  assert.ok(await h.visible('sheet-export'));
  assert.equal(await h.text('export-path'), path);
  await h.click('#btn-open-folder');
  await h.flush();
  assert.deepEqual(await h.calls('goOpenDiagnosticsFolder'), [[]], 'the page never names the folder');
  await h.click('#btn-copy-path');
  await h.flush();
  assert.equal(await h.eval(() => navigator.clipboard.readText()), path);
  assert.equal(await h.lastToast(), '路径已复制');
  await h.press('Escape');
  assert.ok(!(await h.visible('sheet-export')));
  // Where no folder can be opened the button is not offered; a failure is
  // told in the same place.
  await h.answer('goExportDiagnostics', { value: { path, can_open_folder: false } });
  await h.click('#pane-mine [data-act=exportDiag]');
  await h.flush();
  assert.ok(await h.visible('sheet-export') && !(await h.visible('btn-open-folder')));
  await h.click('#sheet-export >> text=完成');
  await h.answer('goExportDiagnostics', { reject: '磁盘已满' });
  await h.click('#pane-mine [data-act=exportDiag]');
  await h.flush();
  assert.deepEqual([await h.text('export-title'), await h.text('export-text'), await h.visible('btn-copy-path')], ['导出失败', '磁盘已满', false]);
});

test('traffic history: rows, empty and failed reads, and the two-click clear', async () => {
  const recs = [
    { at: Date.UTC(2026, 1, 27, 13, 5) / 1000, upload_bytes: 1, download_bytes: 2, used_bytes: 3 * GiB, billed_bytes: 1.5 * GiB },
    { at: NOW_S - 60, upload_bytes: 0, download_bytes: 0, used_bytes: 2048, billed_bytes: 0 },
  ];
  await h.answer('goTrafficHistory', { value: recs });
  await h.push(readyState());
  await h.eval(() => openHistory());
  await h.flush();
  const got = await h.eval(() => [...document.querySelectorAll('.hist-row')].map((r) => [...r.children].map((c) => c.textContent)));
  assert.deepEqual(got, [['2026-02-27 21:05', '3.00 GB', '1.50 GB'], ['2026-03-01 11:59', '2.00 KB', '0 B']]);
  assert.ok(!(await h.visible('hist-empty')));

  await h.answer('goTrafficHistory', { value: null });
  await h.click('#hist-clear');
  assert.equal(await h.text('hist-clear'), '再点一次清空');
  await h.tick(3001);
  assert.equal(await h.text('hist-clear'), '清空');
  await h.click('#hist-clear');
  await h.click('#hist-clear');
  await h.flush();
  assert.deepEqual(await h.calls('goClearTrafficHistory'), [[]]);
  assert.equal(await h.text('hist-empty'), '还没有记录。每次断开连接后会记一条，最多保留 50 条。');
  await h.answer('goTrafficHistory', { reject: 'x' });
  await h.eval(() => openHistory());
  await h.flush();
  assert.equal(await h.text('hist-empty'), '读取失败');
  await h.click('#history .back');
  assert.ok(!(await h.visible('history')));
});

// Last in this file: it moves the clock on. The host sends no state while
// nothing changes, and the subscription's age still moves on.
test('the subscription age moves on without a new state', async () => {
  await h.push(readyState());
  await h.click('#tab-mine');
  assert.equal(await h.text('sub-fetched'), '10 分钟前更新');
  await h.tick(5 * 60_000);
  assert.equal(await h.text('sub-fetched'), '15 分钟前更新');
});
