// The sign-in screen: sign-in, registration and password reset, the mail
// code count-down and the lockout notice.
//
// A failure stays on the screen until the user acts again (submits or
// switches the mode); one event shows one text. The notices sit below the
// form, so that one coming or going never moves a field under the pointer.

let authMode = 'login';
let busy = false;
let lockoutTimer = 0;
let codeTimer = 0;
// The last failure of a submission, shown until the next action.
let failure = '';
// The attempts left for an address at its last look, to tell whether a
// failure was counted as a wrong password.
let lastAttempts = null;

const AUTH_MODES = {
  login: { title: '登录', busy: '正在登录…', sub: '使用你的Velquora账号', pass: '密码', code: false, reg: '注册账号', forgot: true },
  register: { title: '注册', busy: '正在注册…', sub: '注册后即可直接使用', pass: '密码', code: true, reg: '返回登录', forgot: true },
  forgot: { title: '重置密码', busy: '正在重置…', sub: '通过邮箱验证码重置密码', pass: '新密码', code: true, reg: '返回登录', forgot: false },
};

function renderLogin() {
  setBox('login-error', failure || state.error || '');
}

// A new sign-in or a sign-out: nothing the previous user typed or was told
// stays in the form, and it is back in the sign-in mode.
function resetLogin() {
  stopLockoutCountdown();
  clearInterval(codeTimer);
  codeTimer = 0;
  const code = $('btn-code');
  code.disabled = false;
  code.textContent = '发送验证码';
  for (const id of ['email', 'password', 'code', 'invite']) $(id).value = '';
  failure = '';
  lastAttempts = null;
  setBox('login-lockout', '');
  setAuthMode('login');
  if (!busy) $('btn-submit').disabled = false;
}

function setSubmitBusy(on) {
  const m = AUTH_MODES[authMode];
  $('btn-submit').disabled = on;
  show($('submit-spinner'), on);
  setText('submit-label', on ? m.busy : m.title);
}

function setAuthMode(mode) {
  const m = AUTH_MODES[mode] || AUTH_MODES.login;
  authMode = AUTH_MODES[mode] ? mode : 'login';
  setText('login-title', m.title);
  setText('submit-label', busy ? m.busy : m.title);
  setText('login-sub', m.sub);
  setText('label-password', m.pass);
  $('password').autocomplete = authMode === 'login' ? 'current-password' : 'new-password';
  show($('field-code'), m.code);
  show($('field-invite'), authMode === 'register' && window.__inviteForced === true);
  setText('link-register', m.reg);
  show($('link-forgot'), m.forgot);
  failure = '';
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
  failure = '';
  setSubmitBusy(true);
  setBox('login-error', '');
  setBox('login-info', '');
  let r;
  if (mode === 'register') r = await callQuiet('goRegister', email, password, code, invite);
  else if (mode === 'forgot') r = await callQuiet('goForgot', email, code, password);
  else r = await callQuiet('goLogin', email, password);
  busy = false;
  setSubmitBusy(false);
  if ('error' in r) { await showFailure(email, r.error); return; }
  if (mode === 'forgot') {
    toast('密码已重置，请用新密码登录');
    setAuthMode('login');
    setBox('login-info', '密码已重置成功，请用新密码登录。');
    $('code').value = '';
    // The reset cleared the failure record: the lockout notice must go.
    await refreshLockout(email);
  }
}

// One text for the failure: a wrong password that was counted is told by the
// lockout notice alone (how many attempts remain, or how long the lock lasts),
// anything else by its own reason.
async function showFailure(email, text) {
  const before = lastAttempts && lastAttempts.email === email ? lastAttempts.left : null;
  const ans = await refreshLockout(email);
  const hint = (ans && ans.hint) || '';
  const counted = !!hint && (text.includes(hint) || (before !== null && Number(ans.remaining_attempts) < before));
  if ((ans && ans.locked) || counted) failure = '';
  else failure = (hint ? text.replace(hint, '') : text).trim() || text;
  renderLogin();
}

function stopLockoutCountdown() {
  clearInterval(lockoutTimer);
  lockoutTimer = 0;
}

// Whole minutes are rounded up, so the figure never drops below the lock's
// own "60 分钟" within its first minute.
function lockoutText(left) {
  const remain = left >= 60 ? Math.ceil(left / 60) + ' 分钟' : left + ' 秒';
  return '密码错误次数过多，账号已被锁定，请在 ' + remain + ' 后重试，或通过「忘记密码」重置后立即登录。';
}

async function refreshLockout(email) {
  const addr = (typeof email === 'string' ? email : $('email').value).trim();
  if (!addr) { setBox('login-lockout', ''); return null; }
  const r = await call('goLoginState', addr);
  const ans = r === FAILED || !r || typeof r !== 'object' ? null : r;
  if (ans) lastAttempts = { email: addr, left: Number(ans.remaining_attempts) || 0 };
  const seconds = Math.floor(Number(ans && ans.remaining_seconds) || 0);
  if (ans && ans.locked && seconds > 0) {
    setBox('login-lockout', lockoutText(seconds));
  } else {
    setBox('login-lockout', (ans && ans.hint) || '');
  }
  if (ans && ans.locked) {
    $('btn-submit').disabled = true;
    startLockoutCountdown(seconds, addr);
  } else {
    stopLockoutCountdown();
    if (!busy) $('btn-submit').disabled = false;
  }
  return ans;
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
    setBox('login-lockout', lockoutText(left));
  }, 1000);
}
