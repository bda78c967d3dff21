// The 我的 pane: account, plan, mode, routing, remote DNS, subscription
// refresh, diagnostics and sign-out, and the gift-card sheet it opens.

let redeeming = false;
// A refreshed profile waits for a reconnect: the running connection keeps
// the one it started with.
let subStale = false;
let exportedPath = '';

function leaveMine() {
  closeRedeem();
  closeExport();
  subStale = false;
}

function renderFetchedAge() {
  if (state.phase !== 'ready') return;
  setText('sub-fetched', formatAgo(state.subscription && state.subscription.fetched_at));
}

function renderMine() {
  const acc = state.account;
  setText('mine-email', (acc && acc.email) || '--');
  setText('mine-balance', acc ? '¥ ' + yuan2(acc.balance_cents) : '--');
  setNoted($('mine-plan'), (state.subscription && state.subscription.plan_name) || '无套餐',
    state.access === 'expired' ? '（已过期）' : '', 'danger-text');

  const entry = accessEntry();
  const shopDesc = $('shop-desc');
  writeText(shopDesc, entry ? entry.banner : '购买或续费套餐');
  shopDesc.classList.toggle('danger-text', !!entry);
  const ordersDesc = $('orders-desc');
  writeText(ordersDesc, state.pending_order ? '有一笔待支付的订单' : '查看、继续支付或取消订单');
  ordersDesc.classList.toggle('warn-text', !!state.pending_order);
  renderFetchedAge();

  const tun = state.mode === 'tun';
  $('mode-tun').classList.toggle('active', tun);
  $('mode-proxy').classList.toggle('active', !tun);
  const tunOK = window.__tunAvailable === true;
  setDisabled($('mode-tun'), !tunOK);
  $('mode-tun').classList.toggle('faded', !tunOK);
  if (!tunOK) setText('mode-desc', '虚拟网卡模式尚未开放。当前为系统代理模式，无需管理员权限；不走系统代理的程序不生效。');
  else if (tun) setText('mode-desc', '接管全部流量，包括不走系统代理的程序。每次连接需要授权一次');
  else setText('mode-desc', '无需管理员权限；不走系统代理的程序（部分游戏、命令行工具）不生效');

  renderRemoteDNS();
  // Any disconnect, including the reconnect, starts the core on the new profile.
  if (state.conn !== 'connected') subStale = false;
  show($('sub-stale'), subStale);

  const global = state.routing === 'global';
  $('routing-global').classList.toggle('active', global);
  $('routing-rule').classList.toggle('active', !global);
  setText('routing-desc', global
    ? '全部流量走节点，包括国内网站。速度更慢、消耗套餐流量，但不会被规则漏掉'
    : '国内网站直连，国外走节点。更快也更省流量；个别站点可能被规则判错');

  setText('version-line', ('Velquora ' + (window.__version || '')).trim());
}

function renderRemoteDNS() {
  const on = !!state.remote_dns;
  const ready = !!state.remote_dns_ready;
  const testing = !!state.remote_dns_testing;
  for (const [id, active] of [['dns-off', !on], ['dns-on', on]]) {
    const b = $(id);
    b.classList.toggle('active', active);
    setDisabled(b, !ready || testing);
    b.classList.toggle('faded', !ready);
  }
  const t = $('btn-dns-test');
  show(t, ready);
  setDisabled(t, testing);
  writeText(t, testing ? '测试中' : '测试');
  let desc;
  if (!ready) desc = '服务器尚未配置 DNS 中转，这个开关暂时用不了';
  else if (testing) desc = '正在测试中转是否可用，最多 15 秒';
  else if (on) desc = '节点域名经中转解析，不受本地 DNS 污染影响';
  else desc = '本地 DNS 被污染、节点连不上时打开它。开启时会先测一次，测不通不会生效';
  const ms = Number(state.remote_dns_delay_ms) || 0;
  if (ms > 0) desc += '　·　中转 ' + ms + ' ms';
  setText('dns-desc', desc);
}

function setMode(mode) {
  if (mode === (state.mode === 'tun' ? 'tun' : 'proxy')) return;
  if (mode === 'tun') {
    if (window.__tunAvailable !== true) { toast('虚拟网卡模式尚未开放，敬请期待'); return; }
    // An elevation prompt out of nowhere is easily taken for malware.
    toast('接下来会请求管理员权限，同意后才能接管全部流量');
  }
  call('goSetMode', mode);
}

function setRouting(routing) {
  if (routing === (state.routing === 'global' ? 'global' : 'rule')) return;
  call('goSetRouting', routing);
}

async function setRemoteDNS(on) {
  if (!!state.remote_dns === on || !state.remote_dns_ready) return;
  if (on) toast('正在测试中转，最多 15 秒');
  const r = await callQuiet('goSetRemoteDNS', on);
  if ('error' in r) { toast(r.error); return; }
  toast(on ? '远程 DNS 已开启' : '远程 DNS 已关闭');
}

async function testRemoteDNS() {
  const r = await callQuiet('goTestRemoteDNS');
  if ('error' in r) { toast(r.error); return; }
  toast('中转可用，往返 ' + r.value + ' ms');
}

async function refreshSub() {
  const b = $('btn-refresh');
  b.disabled = true;
  b.textContent = '刷新中';
  const r = await call('goRefreshSubscription');
  b.disabled = false;
  b.textContent = '刷新';
  if (r === FAILED) return;
  if (state.conn === 'connected') {
    subStale = true;
    show($('sub-stale'), true);
  } else {
    toast('节点配置已更新');
  }
}

// The result stays until the user closes it: the path is long and is what
// the user needs next, to find the file or paste it into a message.
async function exportDiag() {
  const r = await callQuiet('goExportDiagnostics');
  const ok = !('error' in r);
  const res = ok && r.value && typeof r.value === 'object' ? r.value : null;
  exportedPath = res && res.path ? String(res.path) : '';
  if (ok && !exportedPath) return;  // an older host shows the path itself
  setText('export-title', ok ? '诊断日志已导出' : '导出失败');
  setText('export-text', ok ? '文件已脱敏，可以直接发给客服。' : r.error || '诊断日志没能写出');
  setText('export-path', exportedPath);
  show($('export-path'), ok);
  show($('btn-open-folder'), ok && !!res.can_open_folder);
  show($('btn-copy-path'), ok);
  show($('sheet-export'), true);
}

function closeExport() { show($('sheet-export'), false); }

async function openDiagFolder() {
  const r = await callQuiet('goOpenDiagnosticsFolder');
  if ('error' in r) toast(r.error);
}

async function copyDiagPath() {
  toast((await copyText(exportedPath)) ? '路径已复制' : '无法复制，请选中路径后手动复制');
}
function doLogout() { call('goLogout'); }

// ---------------------------------------------------------------- redeem

function openRedeem() {
  $('redeem-code').value = '';
  setBox('redeem-error', '');
  const b = $('redeem-ok');
  b.disabled = false;
  b.textContent = '兑换';
  show($('sheet-redeem'), true);
  $('redeem-code').focus();
}

function closeRedeem() { show($('sheet-redeem'), false); }

async function submitRedeem() {
  if (redeeming) return;
  const code = $('redeem-code').value.trim();
  if (!code) { setBox('redeem-error', '请输入兑换码'); return; }
  redeeming = true;
  const b = $('redeem-ok');
  b.disabled = true;
  b.textContent = '兑换中';
  setBox('redeem-error', '');
  const r = await callQuiet('goRedeemGiftCard', code);
  redeeming = false;
  b.disabled = false;
  b.textContent = '兑换';
  // The reason stays in the sheet: a used code must be comparable with the card.
  if ('error' in r) { setBox('redeem-error', r.error); return; }
  closeRedeem();
  toast(r.value || '兑换成功');
}
