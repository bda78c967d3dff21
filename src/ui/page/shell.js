// The shell: the application state as last pushed, the choice of screen,
// the sheets that belong to no pane (update, verify alert), the action table
// behind every data-act element and the start-up.

let state = { phase: 'starting', conn: 'disconnected', mode: 'proxy' };
let updateDismissed = false;
let verifyDismissed = false;
let lastTipSeq = 0;
let lastPurchaseSeq = 0;
// The screen drawn last, to act on the moves between screens.
let shownScreen = '';

window.__onState = function (s) {
  if (typeof s === 'string') {
    try { s = JSON.parse(s); } catch (_) { return; }
  }
  if (!s || typeof s !== 'object') return;
  takeGroup(s);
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
  if (screen !== shownScreen) {
    // Whoever comes next starts on the first tab at the top, and finds
    // nothing of the last sign-in in the form.
    if (shownScreen === 'screen-main') switchTab('home');
    if (screen === 'screen-main') resetLogin();
    shownScreen = screen;
  }
  if (screen !== 'screen-main') leaveMain();
  if (screen === 'screen-starting') setText('starting-text', state.progress || '正在启动');
  else if (screen === 'screen-fatal') setText('fatal-text', state.error || '发生了未知错误');
  else if (screen === 'screen-login') renderLogin();
  else renderMain();
}

// Sign-out, a lost session or a restart: close what belongs to the main screen
// and forget what this user has seen, so another account starts fresh.
function leaveMain() {
  leaveShop();
  leaveHome();
  leaveNodes();
  leaveMine();
  show($('sheet-verify'), false);
  show($('sheet-update'), false);
  updateDismissed = false;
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

// ---------------------------------------------------------------- start-up

const ACTIONS = {
  quit: () => call('goQuit'),
  reconnect,
  useAuto,
  openDiagFolder,
  copyDiagPath,
  closeExport,
  copyPayURL,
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
  else if (visible('sheet-export')) closeExport();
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
