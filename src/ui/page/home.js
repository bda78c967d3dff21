// The home pane: the connect button and status line, the exit address, the
// traffic card, the session drawer with its history, and the access banner
// and sheet.

let probingExitIP = false;
// A reconnect asked from the page is on its way.
let reconnecting = false;
let sessionOpen = false;
let accessDismissed = 0;
let fillWidth = '';

const ACCESS_TEXT = {
  expired: { banner: '套餐已过期，续费后即可继续使用', button: '去续费', title: '套餐已过期' },
  no_plan: { banner: '当前账号还没有套餐，购买后即可使用', button: '去购买', title: '还没有可用的套餐' },
  exhausted: { banner: '本期流量已用完', button: '购买流量', title: '本期流量已用完' },
};
const accessEntry = () => (Object.hasOwn(ACCESS_TEXT, state.access || '') ? ACCESS_TEXT[state.access] : null);
const CONN_LABEL = { connected: '已连接', connecting: '连接中', disconnecting: '断开中', disconnected: '未连接' };

// The main screen is left: the drawers close and the access sheet may prompt
// the next account again.
function leaveHome() {
  show($('sheet-access'), false);
  closeHistory();
  accessDismissed = 0;
  sessionOpen = false;
}

function switchTab(name) {
  for (const t of ['home', 'nodes', 'mine']) {
    $('pane-' + t).classList.toggle('active', t === name);
    $('tab-' + t).classList.toggle('active', t === name);
  }
  $('main-content').scrollTop = 0;
}

function renderHome() {
  setBox('home-notice', state.notice || '');
  setBox('home-degraded', state.degraded || '');

  const conn = state.conn;
  const isBusy = conn === 'connecting' || conn === 'disconnecting';
  const btn = $('connect-btn');
  btn.classList.toggle('on', conn === 'connected');
  btn.classList.toggle('busy', isBusy);
  setDisabled(btn, isBusy);
  show($('icon-linked'), conn === 'connected');
  show($('icon-idle'), conn !== 'connected');
  const label = Object.hasOwn(CONN_LABEL, conn || '') ? CONN_LABEL[conn] : '未连接';
  setText('connect-label', label);
  setAttr(btn, 'aria-label', label);

  let dot = isBusy ? 'busy' : '';
  let text = label;
  let err = false;
  // Connected, but the exit check or the chosen node's delay test failed:
  // the status says so instead of a green light.
  const warning = conn === 'connected' && state.warning ? String(state.warning) : '';
  if (conn === 'connecting' && state.conn_progress) {
    dot = 'busy';
    text = state.conn_progress;
  } else if (conn === 'disconnected' && state.conn_error) {
    dot = 'err';
    text = state.conn_error;
    err = true;
  } else if (warning) {
    dot = 'warn';
    text = warning;
  } else if (conn === 'connected') {
    dot = 'on';
    text = '已连接 · ' + (state.mode === 'tun' ? '虚拟网卡' : '系统代理');
  }
  setClass($('status-dot'), 'dot' + (dot ? ' ' + dot : ''));
  $('status-line').classList.toggle('err', err);
  $('status-line').classList.toggle('warn', !!warning);
  setText('status-text', text);
  const auto = autoNode();
  const offerAuto = !!warning && !!auto && !(state.group && state.group.now === auto);
  show($('warning-actions'), !!warning);
  show($('btn-use-auto'), offerAuto);
  show($('btn-warn-reconnect'), !!warning && !offerAuto);
  setDisabled($('btn-warn-reconnect'), reconnecting);

  if (exitIPChecking()) setText('exit-ip', '正在查询出口 IP');
  else if (state.exit_ip) setText('exit-ip', '出口 ' + state.exit_ip);
  else setText('exit-ip', '出口 IP 未获取 · 点击重试');
  const nodeLine = conn === 'connected' ? nodeInUse() : '';
  setText('home-node', nodeLine);
  show($('home-node'), !!nodeLine);

  const sub = state.subscription;
  show($('card-traffic'), !!sub);
  if (sub) {
    const used = (Number(sub.upload_bytes) || 0) + (Number(sub.download_bytes) || 0);
    const total = Number(sub.total_bytes) || 0;
    const pct = total > 0 ? Math.min(100, (used / total) * 100) : 0;
    const fill = $('traffic-fill');
    // The style's own serialisation rounds, so the last written value is kept.
    const width = pct + '%';
    if (width !== fillWidth) {
      fillWidth = width;
      fill.style.width = width;
    }
    fill.classList.toggle('warn', pct >= 80 && pct < 95);
    fill.classList.toggle('danger', pct >= 95);
    const usedEl = $('traffic-used');
    const exhausted = state.access === 'exhausted';
    writeText(usedEl, (exhausted ? '已用完 · ' : '已用 ') + formatBytes(used));
    setClass(usedEl, exhausted ? 'danger-text' : '');
    // Without a plan there is neither a limit nor an expiry to speak of.
    const noPlan = state.access === 'no_plan';
    setText('traffic-total', noPlan ? '无套餐' : total > 0 ? '共 ' + formatBytes(total) : '不限');
    show($('traffic-expiry-row'), !noPlan);
    if (!noPlan) setNoted($('traffic-expiry'), formatDate(sub.expired_at), state.access === 'expired' ? '（已过期）' : '', 'danger-text');
  }
}

// The profile's automatic-selection node, if it has one.
function autoNode() {
  const g = state.group;
  if (!g || g.offline) return '';
  const n = list(g.nodes).find((x) => x && String(x.type ?? '').toLowerCase() === 'urltest');
  return n ? String(n.name ?? '') : '';
}

// The node traffic goes through: the chosen one, and for the automatic
// selection the node it picked.
function nodeInUse() {
  const g = state.group;
  if (!g || !g.now) return '';
  const now = String(g.now);
  if (now === autoNode()) return g.auto_now ? '当前节点 自动选择 · ' + g.auto_now : '当前节点 自动选择';
  return '当前节点 ' + now;
}

function exitIPChecking() { return probingExitIP || !!state.exit_ip_checking; }

async function useAuto() {
  const name = autoNode();
  if (!name) return;
  const r = await callQuiet('goSelectNode', name);
  if ('error' in r) toast(r.error);
}

// Disconnects and connects again with the same mode and node; a new profile
// takes effect this way.
async function reconnect() {
  if (reconnecting) return;
  reconnecting = true;
  renderHome();
  await call('goReconnect');
  reconnecting = false;
  render();
}

function toggleConnect() {
  if (state.conn === 'connected') call('goDisconnect');
  else call('goConnect');
}

// The text stays until the answer is there: while the application says a
// check runs, or else until the call settles. One query at a time.
async function refreshExitIP() {
  if (typeof window.goRefreshExitIP !== 'function' || exitIPChecking()) return;
  probingExitIP = true;
  setText('exit-ip', '正在查询出口 IP');
  await call('goRefreshExitIP');
  probingExitIP = false;
  renderHome();
}

function toggleSessionDrawer() {
  sessionOpen = !sessionOpen;
  renderSession();
}

function renderSession() {
  const s = state.session;
  const drawer = $('drawer-session');
  show(drawer, !!s);
  if (!s) return;
  drawer.classList.toggle('open', sessionOpen);
  show($('session-body'), sessionOpen);
  const up = Number(s.upload_bytes) || 0;
  const down = Number(s.download_bytes) || 0;
  const proxied = Number(s.proxied_bytes) || 0;
  setText('session-summary', '↑ ' + formatBytes(up) + '  ↓ ' + formatBytes(down));
  // The rows move every second; while the drawer is closed they wait for
  // toggleSessionDrawer to draw them.
  if (!sessionOpen) return;
  setText('session-up', formatBytes(up));
  setText('session-down', formatBytes(down));
  setText('session-proxied', formatBytes(proxied));
  setText('session-billed', '≈ ' + formatBytes(s.billed_bytes));
  // A rate before traffic went through a known node would mislead.
  const rated = !!s.node_name && s.rate != null && s.rate !== 0;
  setText('session-rate', rated ? '×' + formatRate(s.rate) : '');
  show($('session-rate'), rated);
  setText('session-node', s.node_name ? '当前出口 ' + s.node_name : '');
  // Up and down also hold what a node connection carried after its last
  // count, so their difference from 走节点 is not all direct traffic and is
  // not given as a figure.
  setText('session-hint', '直连流量不计入套餐；计入流量按走节点的流量和各节点倍率折算，为估算值。');
}

function renderAccess() {
  const entry = accessEntry();
  show($('home-access'), !!entry);
  if (entry) {
    setText('home-access-text', entry.banner);
    setText('home-access-btn', entry.button);
  }
  const po = state.pending_order;
  const orderText = po ? '有一笔待支付的订单：' + (po.plan_name || '') + ' ' + (po.cycle_label || '') : '';
  setText('home-order-text', orderText);
  setText('list-order-text', orderText);
  show($('home-order'), !!po);
  show($('list-order'), !!po);

  const prompt = Number(state.access_prompt) || 0;
  const open = !!entry && prompt > accessDismissed && !shop.open;
  show($('sheet-access'), open);
  if (!open) return;
  setText('access-title', entry.title);
  const sub = state.subscription || {};
  let detail = '';
  if (state.access === 'expired') detail = '你的套餐已于 ' + formatDate(sub.expired_at) + ' 到期，节点已暂停服务。续费后即可继续使用。';
  else if (state.access === 'no_plan') detail = '购买套餐后即可连接使用。';
  else detail = '本期 ' + formatTraffic(sub.total_bytes) + ' 流量已全部用完，节点已暂停服务。可以购买流量重置包，或续费、更换套餐。';
  setText('access-detail', detail);
  setText('access-go', entry.button);
  setText('access-recheck', state.access === 'no_plan' ? '我已购买，刷新状态' : '我已续费，刷新状态');
}

function accessGo() {
  accessDismissed = Number(state.access_prompt) || 0;
  openShopFor();
}

async function accessRecheck() {
  const btn = $('access-recheck');
  btn.disabled = true;
  const r = await call('goRecheckAccess');
  btn.disabled = false;
  if (r === FAILED) return;
  toast(r ? '套餐状态还没有变化。刚付完款的话，请稍等片刻再试' : '套餐已生效，可以连接了');
}

function accessGoRedeem() {
  accessDismissed = Number(state.access_prompt) || 0;
  show($('sheet-access'), false);
  openRedeem();
}

function accessLater() {
  accessDismissed = Number(state.access_prompt) || 0;
  show($('sheet-access'), false);
}

// ---------------------------------------------------------------- history

async function openHistory() {
  show($('history'), true);
  $('hist-list').replaceChildren();
  setBox('hist-empty', '正在读取');
  const r = await call('goTrafficHistory');
  if (!visible('history')) return;
  if (r === FAILED) { setBox('hist-empty', '读取失败'); return; }
  const rows = list(r);
  if (!rows.length) { setBox('hist-empty', '还没有记录。每次断开连接后会记一条，最多保留 50 条。'); return; }
  setBox('hist-empty', '');
  const frag = document.createDocumentFragment();
  for (const rec of rows) {
    const row = el('div', 'hist-row');
    row.appendChild(el('span', 'hist-time', formatDateTime(rec.at)));
    row.appendChild(el('span', 'hist-used', formatBytes(rec.used_bytes)));
    row.appendChild(el('span', 'hist-billed', formatBytes(rec.billed_bytes)));
    frag.appendChild(row);
  }
  $('hist-list').appendChild(frag);
}

function closeHistory() { show($('history'), false); }

async function clearHistory() {
  if (!armedTwice($('hist-clear'), '清空', '再点一次清空')) return;
  if ((await call('goClearTrafficHistory')) !== FAILED) openHistory();
}
