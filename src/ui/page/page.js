'use strict';
// The page: draws the whole application state on every push and acts only by
// calling the host's bound go… functions. Texts that come from the state, the
// panel or the subscription are always written as plain text.

// ---------------------------------------------------------------- helpers

const FAILED = Symbol('FAILED');
const $ = (id) => document.getElementById(id);
// The attribute, not the property: SVG elements have no hidden property.
function show(el, on) { if (el) el.toggleAttribute('hidden', !on); }
// The writes below leave the document alone when it already shows the value:
// a write of the same text still costs the engine a style, layout and paint
// pass, and a connected session pushes a state every second.
function writeText(el, text) {
  const s = text == null ? '' : String(text);
  if (el.firstElementChild === null && el.textContent === s) return;
  el.textContent = s;
}
function setText(id, text) { const el = $(id); if (el) writeText(el, text); }
function setClass(el, cls) { if (el.className !== cls) el.className = cls; }
function setDisabled(el, on) { if (el.disabled !== on) el.disabled = on; }
function setAttr(el, name, value) { if (el.getAttribute(name) !== value) el.setAttribute(name, value); }
// Text followed by an optional note in an element of its own (a red 已过期).
function setNoted(node, text, note, noteClass) {
  const child = node.firstElementChild;
  const same = note
    ? child !== null && child === node.lastElementChild && child.className === noteClass
      && child.textContent === note && node.textContent === text + note
    : child === null && node.textContent === text;
  if (same) return;
  node.textContent = text;
  if (note) node.appendChild(el('span', noteClass, note));
}
// A notice box: the text, hidden while empty.
function setBox(id, text) { setText(id, text); show($(id), !!text); }
function visible(id) { const el = $(id); return !!el && !el.hasAttribute('hidden'); }
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = String(text);
  return e;
}
function svgIcon(cls, paths, viewBox) {
  const ns = 'http://www.w3.org/2000/svg';
  const s = document.createElementNS(ns, 'svg');
  s.setAttribute('viewBox', viewBox || '0 0 24 24');
  s.setAttribute('aria-hidden', 'true');
  if (cls) s.setAttribute('class', cls);
  for (const d of paths) {
    const p = document.createElementNS(ns, 'path');
    p.setAttribute('d', d);
    s.appendChild(p);
  }
  return s;
}
const pad2 = (n) => String(n).padStart(2, '0');
const list = (v) => (Array.isArray(v) ? v : []);
function errText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return e == null ? '' : String(e);
}

// Every call of a bound function goes through call or callQuiet. A bound
// function that only returns an error resolves with null on success, so null
// is a success here; failure is the FAILED symbol.
async function call(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return FAILED;
  try {
    return await fn(...args);
  } catch (e) {
    toast(errText(e));
    return FAILED;
  }
}
async function callQuiet(name, ...args) {
  const fn = window[name];
  if (typeof fn !== 'function') return { error: '功能不可用' };
  try {
    return { value: await fn(...args) };
  } catch (e) {
    return { error: errText(e) };
  }
}

let toastTimer = 0;
function toast(text) {
  if (!text) return;
  const t = $('toast');
  t.textContent = String(text);
  t.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove('show'), 3200);
}

// ---------------------------------------------------------------- formatters

function formatBytes(n) {
  let v = Number(n);
  if (!(v > 0)) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
  if (i === 0) return Math.round(v) + ' B';
  return (v < 10 ? v.toFixed(2) : v.toFixed(1)) + ' ' + units[i];
}
function formatDate(sec) {
  if (!sec) return '长期有效';
  const d = new Date(Number(sec) * 1000);
  return d.getFullYear() + '-' + pad2(d.getMonth() + 1) + '-' + pad2(d.getDate());
}
function formatDateTime(sec) {
  if (!sec) return '';
  const d = new Date(Number(sec) * 1000);
  return formatDate(sec) + ' ' + pad2(d.getHours()) + ':' + pad2(d.getMinutes());
}
function formatAgo(sec) {
  if (!sec) return '尚未获取';
  const ago = Date.now() / 1000 - Number(sec);
  if (ago < 60) return '刚刚更新';
  if (ago < 3600) return Math.floor(ago / 60) + ' 分钟前更新';
  if (ago < 86400) return Math.floor(ago / 3600) + ' 小时前更新';
  return Math.floor(ago / 86400) + ' 天前更新';
}
const GiB = 1024 * 1024 * 1024;
const TiB = 1024 * GiB;
function formatTraffic(n) {
  const v = Number(n) || 0;
  if (v <= 0) return '0 GB';
  if (v % TiB === 0) return v / TiB + ' TB';
  if (v % GiB === 0) return v / GiB + ' GB';
  return formatBytes(v);
}
function fmtPrice(cents) {
  const c = Math.round(Number(cents) || 0);
  const sign = c < 0 ? '-' : '';
  const a = Math.abs(c);
  const yuan = Math.floor(a / 100);
  const rest = a % 100;
  return sign + '¥' + yuan + (rest ? '.' + pad2(rest) : '');
}
function formatRate(r) {
  const v = Number(r);
  if (Number.isInteger(v)) return String(v);
  return String(Math.round(v * 100) / 100);
}
// Balance as yuan with two decimals, from integer cents.
function yuan2(cents) {
  const c = Math.round(Number(cents) || 0);
  const a = Math.abs(c);
  return (c < 0 ? '-' : '') + Math.floor(a / 100) + '.' + pad2(a % 100);
}

// ---------------------------------------------------------------- page state

let state = { phase: 'starting', conn: 'disconnected', mode: 'proxy' };
let updateDismissed = false;
let verifyDismissed = false;
let lastTipSeq = 0;
let lastPurchaseSeq = 0;
let authMode = 'login';
let busy = false;
let lockoutTimer = 0;
let codeTimer = 0;
let probingExitIP = false;
let sessionOpen = false;
let accessDismissed = 0;
let lastNodesJSON = '';
let lastShopSig = '';
let fillWidth = '';
let confirmResolve = null;
let confirmTimer = 0;
let checkPaidTimer = 0;
let lastReturnCheck = 0;
let redeeming = false;
const armedAt = new WeakMap();
// Raised each time the main screen is left; a shop load that started for the
// previous account drops its answer.
let shopEpoch = 0;
const shop = {
  open: false, view: 'list', data: null, loading: null, failed: false, plan: null, cycle: '',
  method: 0, waitMethod: 0, busy: false, focusCurrent: false, ordersFrom: '', rev: 0,
};

window.__onState = function (s) {
  if (typeof s === 'string') {
    try { s = JSON.parse(s); } catch (_) { return; }
  }
  if (!s || typeof s !== 'object') return;
  state = s;
  render();
};
window.__onToast = function (text) { toast(text); };

// ---------------------------------------------------------------- render

const SCREENS = ['screen-starting', 'screen-fatal', 'screen-login', 'screen-main'];
const SCREEN_OF = { need_login: 'screen-login', ready: 'screen-main', fatal: 'screen-fatal' };

function render() {
  const screen = SCREEN_OF[state.phase] || 'screen-starting';
  for (const id of SCREENS) $(id).classList.toggle('active', id === screen);
  if (screen !== 'screen-main') leaveMain();
  if (screen === 'screen-starting') setText('starting-text', state.progress || '正在启动');
  else if (screen === 'screen-fatal') setText('fatal-text', state.error || '发生了未知错误');
  else if (screen === 'screen-login') renderLogin();
  else renderMain();
}

// Sign-out, a lost session or a restart: close what belongs to the main screen
// and forget what this user has seen, so another account starts fresh.
function leaveMain() {
  if (shop.open) closeShop();
  show($('sheet-access'), false);
  show($('sheet-verify'), false);
  show($('sheet-update'), false);
  closeRedeem();
  closeHistory();
  accessDismissed = 0;
  updateDismissed = false;
  sessionOpen = false;
  shop.data = null;
  shop.plan = null;
  shop.failed = false;
  shop.rev++;
  shopEpoch++;
  lastNodesJSON = '';
  lastShopSig = '';
  // The counters keep growing on the application side; aligning instead of
  // resetting keeps an old payment message from showing again.
  lastPurchaseSeq = Number(state.purchase_seq) || 0;
  lastTipSeq = Number(state.tip_seq) || 0;
}

function renderMain() {
  renderPurchase();
  renderTip();
  renderHome();
  renderSession();
  renderVerifyAlert();
  renderNodes();
  renderMine();
  renderAccess();
  renderShop();
  renderUpdate();
}

function renderTip() {
  const seq = Number(state.tip_seq) || 0;
  if (seq > lastTipSeq) {
    lastTipSeq = seq;
    if (state.tip) toast(state.tip);
  }
}

function renderPurchase() {
  const seq = Number(state.purchase_seq) || 0;
  if (seq > lastPurchaseSeq) {
    lastPurchaseSeq = seq;
    toast(state.purchase_message || '支付成功');
    if (shop.open) closeShop();
  }
}

function renderUpdate() {
  const u = state.update;
  if (!u || (updateDismissed && !u.force)) { show($('sheet-update'), false); return; }
  setText('update-version', '新版本 ' + (u.version || ''));
  setBox('update-note', u.note || '');
  // A forced update offers no way out.
  show($('update-later'), !u.force);
  show($('sheet-update'), true);
}

function renderVerifyAlert() {
  if (!state.verify_alert) {
    verifyDismissed = false;
    show($('sheet-verify'), false);
    return;
  }
  const n = Number(state.verify_failures) || 3;
  setText('verify-line', '已经连续 ' + n + ' 次连上节点后网络不通，每次都已自动断开。');
  show($('sheet-verify'), !verifyDismissed && !shop.open);
}

function dismissVerify() {
  verifyDismissed = true;
  show($('sheet-verify'), false);
}

// ---------------------------------------------------------------- sign-in

const AUTH_MODES = {
  login: { title: '登录', sub: '使用你的Velquora账号', pass: '密码', code: false, reg: '注册账号', forgot: true },
  register: { title: '注册', sub: '注册后即可直接使用', pass: '密码', code: true, reg: '返回登录', forgot: true },
  forgot: { title: '重置密码', sub: '通过邮箱验证码重置密码', pass: '新密码', code: true, reg: '返回登录', forgot: false },
};

function renderLogin() {
  setBox('login-error', state.error || '');
}

function setAuthMode(mode) {
  const m = AUTH_MODES[mode] || AUTH_MODES.login;
  authMode = AUTH_MODES[mode] ? mode : 'login';
  setText('login-title', m.title);
  setText('btn-submit', m.title);
  setText('login-sub', m.sub);
  setText('label-password', m.pass);
  $('password').autocomplete = authMode === 'login' ? 'current-password' : 'new-password';
  show($('field-code'), m.code);
  show($('field-invite'), authMode === 'register' && window.__inviteForced === true);
  setText('link-register', m.reg);
  show($('link-forgot'), m.forgot);
  setBox('login-error', '');
  setBox('login-info', '');
}

async function sendCode() {
  const email = $('email').value.trim();
  if (!email) { toast('请先填写邮箱'); return; }
  const btn = $('btn-code');
  btn.disabled = true;
  if ((await call('goSendCode', email)) === FAILED) { btn.disabled = false; return; }
  toast('验证码已发送，请查收邮件');
  // The panel limits how often it mails; repeated clicks would end with no mail.
  let left = 60;
  btn.textContent = left + ' 秒';
  clearInterval(codeTimer);
  codeTimer = setInterval(() => {
    left--;
    if (left <= 0) {
      clearInterval(codeTimer);
      codeTimer = 0;
      btn.disabled = false;
      btn.textContent = '发送验证码';
    } else {
      btn.textContent = left + ' 秒';
    }
  }, 1000);
}

async function submitAuth() {
  if (busy) return;
  const email = $('email').value.trim();
  const password = $('password').value;
  const code = $('code').value.trim();
  const invite = $('invite').value.trim();
  if (!email || !password) { toast('请填写邮箱和密码'); return; }
  if (authMode !== 'login' && !code) { toast('请填写邮箱验证码'); return; }
  const mode = authMode;
  busy = true;
  $('btn-submit').disabled = true;
  setBox('login-error', '');
  setBox('login-info', '');
  let r;
  if (mode === 'register') r = await call('goRegister', email, password, code, invite);
  else if (mode === 'forgot') r = await call('goForgot', email, code, password);
  else r = await call('goLogin', email, password);
  busy = false;
  $('btn-submit').disabled = false;
  if (r === FAILED) { await refreshLockout(email); return; }
  if (mode === 'forgot') {
    toast('密码已重置，请用新密码登录');
    setAuthMode('login');
    setBox('login-info', '密码已重置成功，请用新密码登录。');
    $('code').value = '';
    // The reset cleared the failure record: the lockout notice must go.
    await refreshLockout(email);
  }
}

function stopLockoutCountdown() {
  clearInterval(lockoutTimer);
  lockoutTimer = 0;
}

async function refreshLockout(email) {
  const addr = (typeof email === 'string' ? email : $('email').value).trim();
  if (!addr) { setBox('login-lockout', ''); return; }
  const r = await call('goLoginState', addr);
  const ans = r === FAILED || !r || typeof r !== 'object' ? null : r;
  setBox('login-lockout', (ans && ans.hint) || '');
  if (ans && ans.locked) {
    $('btn-submit').disabled = true;
    startLockoutCountdown(ans.remaining_seconds, addr);
  } else {
    stopLockoutCountdown();
    if (!busy) $('btn-submit').disabled = false;
  }
}

function startLockoutCountdown(seconds, email) {
  stopLockoutCountdown();
  let left = Math.floor(Number(seconds) || 0);
  if (left <= 0) return;
  lockoutTimer = setInterval(() => {
    left--;
    if (left <= 0) {
      stopLockoutCountdown();
      refreshLockout(email);
      return;
    }
    const remain = left >= 60 ? Math.floor(left / 60) + ' 分钟' : left + ' 秒';
    setBox('login-lockout', '密码错误次数过多，账号已被锁定，请在 ' + remain + ' 后重试，或通过「忘记密码」重置后立即登录。');
  }, 1000);
}

// ---------------------------------------------------------------- home pane

const ACCESS_TEXT = {
  expired: { banner: '套餐已过期，续费后即可继续使用', button: '去续费', title: '套餐已过期' },
  no_plan: { banner: '当前账号还没有套餐，购买后即可使用', button: '去购买', title: '还没有可用的套餐' },
  exhausted: { banner: '本期流量已用完', button: '购买流量', title: '本期流量已用完' },
};
const accessEntry = () => (Object.hasOwn(ACCESS_TEXT, state.access || '') ? ACCESS_TEXT[state.access] : null);
const CONN_LABEL = { connected: '已连接', connecting: '连接中', disconnecting: '断开中', disconnected: '未连接' };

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
  if (conn === 'connecting' && state.conn_progress) {
    dot = 'busy';
    text = state.conn_progress;
  } else if (conn === 'disconnected' && state.conn_error) {
    dot = 'err';
    text = state.conn_error;
    err = true;
  } else if (conn === 'connected') {
    dot = 'on';
    text = '已连接 · ' + (state.mode === 'tun' ? '虚拟网卡' : '系统代理');
  }
  setClass($('status-dot'), 'dot' + (dot ? ' ' + dot : ''));
  $('status-line').classList.toggle('err', err);
  setText('status-text', text);

  if (probingExitIP) setText('exit-ip', '正在查询出口 IP');
  else if (state.exit_ip) setText('exit-ip', '出口 ' + state.exit_ip);
  else setText('exit-ip', '出口 IP 未获取 · 点击重试');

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
    setText('traffic-total', total > 0 ? '共 ' + formatBytes(total) : '不限');
    setNoted($('traffic-expiry'), formatDate(sub.expired_at), state.access === 'expired' ? '（已过期）' : '', 'danger-text');
  }
}

function toggleConnect() {
  if (state.conn === 'connected') call('goDisconnect');
  else call('goConnect');
}

async function refreshExitIP() {
  if (typeof window.goRefreshExitIP !== 'function' || probingExitIP) return;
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
  const direct = Math.max(0, up + down - proxied);
  setText('session-hint', '直连的 ' + formatBytes(direct) + ' 不计入套餐；计入流量按各节点倍率折算，为估算值。');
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

// ---------------------------------------------------------------- nodes pane

function delayCell(node, testing, offline) {
  const cell = el('span', 'delay');
  if (offline) return cell;
  cell.title = '点击单独测速';
  const ms = Number(node.delay_ms) || 0;
  if (testing) {
    cell.title = '测速中';
    cell.appendChild(svgIcon('', ['M12 3a9 9 0 0 1 9 9']));
  } else if (!node.usable) {
    cell.classList.add('dead');
    cell.textContent = '超时';
  } else if (ms <= 0) {
    cell.classList.add('untested');
    cell.textContent = '测速';
  } else {
    cell.classList.add(ms < 150 ? 'fast' : ms < 400 ? 'medium' : 'slow');
    cell.textContent = ms + ' ms';
  }
  return cell;
}

function renderNodes() {
  // The button follows every state; the list below only its signature, so the
  // row under the pointer is not replaced while the cool-down counts.
  const cooldown = Number(state.test_cooldown) || 0;
  const testBtn = $('btn-test-all');
  setDisabled(testBtn, !!state.testing || cooldown > 0);
  testBtn.classList.toggle('spinning', !!state.testing);
  setText('test-all-label', state.testing ? '测速中' : cooldown > 0 ? cooldown + ' 秒' : '测速');

  const group = state.group;
  const testingNodes = list(state.testing_nodes);
  const sig = JSON.stringify([group || null, !!state.testing, testingNodes, state.conn || '']);
  if (sig === lastNodesJSON) return;
  lastNodesJSON = sig;

  const box = $('nodes-list');
  box.replaceChildren();
  const nodes = group ? list(group.nodes) : [];
  if (!nodes.length) {
    show($('nodes-bar'), false);
    show($('nodes-empty'), true);
    setText('nodes-empty', state.conn === 'connected' ? '内核未返回节点列表' : '第一次连接之后，这里就能换节点了');
    return;
  }
  show($('nodes-bar'), true);
  show($('nodes-empty'), false);
  const offline = !!group.offline;
  show(testBtn, !offline);
  if (offline && state.conn === 'connected') setText('group-name', '正在获取节点列表');
  else if (offline) setText('group-name', '未连接 · 选择将在下次连接时生效');
  else setText('group-name', (group.name || '') + ' · ' + nodes.length + ' 个节点');

  // Rows carry their node's name; one listener on the list (installed at
  // start-up) serves them all, which keeps a 200-row rebuild cheap.
  box.classList.toggle('offline', offline);
  const frag = document.createDocumentFragment();
  for (const n of nodes) {
    const name = String(n.name ?? '');
    const row = el('div', 'node' + (name === group.now ? ' now' : ''));
    row.dataset.name = name;
    row.appendChild(el('span', 'node-dot' + (n.usable ? '' : ' off')));
    const nm = el('span', 'node-name', name);
    nm.title = name;
    row.appendChild(nm);
    row.appendChild(el('span', 'node-type', n.type ?? ''));
    row.appendChild(delayCell(n, !!state.testing || testingNodes.includes(name), offline));
    frag.appendChild(row);
  }
  box.appendChild(frag);
}

// A click on the delay cell tests that node alone (never reaching the row);
// anywhere else on the row selects it. Cached rows have no delay action.
function onNodeClick(e) {
  const row = e.target instanceof Element ? e.target.closest('.node') : null;
  if (!row) return;
  const name = row.dataset.name;
  if (e.target.closest('.delay') && !$('nodes-list').classList.contains('offline')) testNode(name);
  else selectNode(name);
}

function testAll() {
  const cooldown = Number(state.test_cooldown) || 0;
  if (state.conn !== 'connected') { toast('请先连接'); return; }
  if (state.testing) return;
  if (cooldown > 0) { toast('测速太频繁会被机场风控，请等 ' + cooldown + ' 秒'); return; }
  call('goTestAll');
}

function testNode(name) {
  if (state.conn !== 'connected') { toast('请先连接'); return; }
  call('goTestNode', name);
}

async function selectNode(name) {
  const offline = !!(state.group && state.group.offline);
  const r = await callQuiet('goSelectNode', name);
  if ('error' in r) { toast(r.error); return; }
  if (offline) toast('已选择 ' + name + '，下次连接时生效');
}

// ---------------------------------------------------------------- account pane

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
  if (r !== FAILED) toast('节点配置已更新');
}

function exportDiag() { call('goExportDiagnostics'); }
function doLogout() { call('goLogout'); }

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

// Two-click confirmation, remembered per button: with one shared time, arming
// one order's cancel and clicking another's would cancel the second at once.
function armedTwice(btn, label, confirming) {
  const now = Date.now();
  const at = armedAt.get(btn);
  if (at !== undefined && now - at <= 3000) {
    armedAt.delete(btn);
    btn.textContent = label;
    return true;
  }
  armedAt.set(btn, now);
  btn.textContent = confirming;
  setTimeout(() => {
    if (armedAt.get(btn) === now) armedAt.delete(btn);
    if (btn.isConnected && !armedAt.has(btn)) btn.textContent = label;
  }, 3000);
  return false;
}

// ---------------------------------------------------------------- shop

const SHOP_TITLES = { list: '商店', plan: '选择周期', wait: '待支付订单', orders: '订单记录' };
const CONFIRM_SECONDS = 10;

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
    shop.method, shop.waitMethod, shop.busy, state.access || '', state.pending_order || null]);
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
  if (r !== FAILED && r && r.paid && state.pending_order) toast('已用账户余额支付，正在开通');
}

async function cancelPending() {
  const po = state.pending_order;
  if (!po) return;
  if (!armedTwice($('btn-cancel-order'), '取消订单', '再点一次确认取消')) return;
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
        if (!armedTwice(cancel, '取消', '确认取消')) return;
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

// ---------------------------------------------------------------- start-up

const ACTIONS = {
  quit: () => call('goQuit'),
  sendCode,
  submitAuth,
  toggleRegister: () => setAuthMode(authMode === 'login' ? 'register' : 'login'),
  forgot: () => setAuthMode('forgot'),
  switchTab,
  toggleConnect,
  refreshExitIP,
  toggleSessionDrawer,
  openHistory,
  closeHistory,
  clearHistory,
  openShop: () => openShop(),
  openShopFor,
  openShopWait: () => openShop('wait'),
  openOrders: () => openShop('orders'),
  ordersFromList: () => showOrders('list'),
  shopShowWait: () => shopShow(state.pending_order ? 'wait' : 'list'),
  shopBack,
  checkPaidNow,
  reopenPay,
  cancelPending,
  openRedeem,
  closeRedeem,
  submitRedeem,
  accessGo,
  accessRecheck,
  accessGoRedeem,
  accessLater,
  testAll,
  setMode,
  setRouting,
  setRemoteDNS: (arg) => setRemoteDNS(arg === 'on'),
  testRemoteDNS,
  refreshSub,
  exportDiag,
  doLogout,
  verifyGoNodes: () => { dismissVerify(); switchTab('nodes'); },
  verifyDismiss: dismissVerify,
  confirmOk: () => resolveConfirm(true),
  confirmBack: () => resolveConfirm(false),
  openUpdate: () => { if (state.update) call('goOpenURL', state.update.url); },
  updateLater: () => { updateDismissed = true; show($('sheet-update'), false); },
};

function onEscape() {
  if (confirmResolve) resolveConfirm(false);
  else if (visible('sheet-redeem')) closeRedeem();
  else if (visible('sheet-verify')) dismissVerify();
  else if (visible('sheet-access')) accessLater();
  else if (visible('history')) closeHistory();
  else if (shop.open) shopBack();
}

function start() {
  setAuthMode('login');
  for (const id of ['email', 'code', 'password', 'invite']) {
    $(id).addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); submitAuth(); } });
  }
  $('email').addEventListener('blur', () => refreshLockout());
  $('nodes-list').addEventListener('click', onNodeClick);
  $('redeem-code').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); submitRedeem(); } });
  window.addEventListener('focus', onReturnToWindow);
  document.addEventListener('visibilitychange', onReturnToWindow);
  document.addEventListener('click', (e) => {
    const target = e.target instanceof Element ? e.target.closest('[data-act]') : null;
    if (!target || target.disabled) return;
    const act = ACTIONS[target.dataset.act];
    if (act) act(target.dataset.arg);
  });
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') onEscape(); });
  // The host sends a state only when it differs from the last one, so the
  // age of the subscription moves on by itself.
  setInterval(renderFetchedAge, 30_000);
  if (typeof window.goReady === 'function') window.goReady();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
