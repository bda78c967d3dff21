// The sign-in screen: sign-in, registration and password reset, the mail
// code count-down and the lockout notice.

let authMode = 'login';
let busy = false;
let lockoutTimer = 0;
let codeTimer = 0;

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
