// The sign-in screen: its three modes, what each submission sends, the
// lockout notice and count-down, and the verification-code button.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser, readyState } from './harness.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });
beforeEach(async () => {
  await h.reset();
  await h.push({ phase: 'need_login', conn: 'disconnected', mode: 'proxy' });
});

const fill = (id, v) => h.page.fill('#' + id, v);
const disabled = (id) => h.eval((i) => document.getElementById(i).disabled, id);
const view = () => h.eval(() => {
  const t = (i) => document.getElementById(i).textContent;
  const v = (i) => !document.getElementById(i).hidden;
  return [t('login-title'), t('login-sub'), t('btn-submit'), t('label-password'), v('field-code'), t('link-register'), v('link-forgot'), v('field-invite')];
});

test('the three modes and switching between them', async () => {
  assert.deepEqual(await view(), ['登录', '使用你的Velquora账号', '登录', '密码', false, '注册账号', true, false]);
  await fill('email', 'a@b.c');
  await fill('password', 'secret');
  await h.eval(() => { setBox('login-error', '旧错误'); setBox('login-info', '旧信息'); });
  await h.click('#link-register');
  assert.deepEqual(await view(), ['注册', '注册后即可直接使用', '注册', '密码', true, '返回登录', true, false]);
  assert.ok(!(await h.visible('login-error')) && !(await h.visible('login-info')));
  assert.equal(await h.page.inputValue('#email'), 'a@b.c');
  assert.equal(await h.page.inputValue('#password'), 'secret');
  await h.click('#link-register');
  await h.click('#link-forgot');
  assert.deepEqual(await view(), ['重置密码', '通过邮箱验证码重置密码', '重置密码', '新密码', true, '返回登录', false, false]);
  await h.click('#link-register');
  assert.equal((await view())[0], '登录');
});

test('each mode sends its fields; the e-mail is trimmed, the password is not', async () => {
  const cases = [
    ['login', [], 'goLogin', [' a@b.c ', ' pass word '], ['a@b.c', ' pass word ']],
    ['register', ['#link-register'], 'goRegister', [' a@b.c', 'pw', ' 123456 '], ['a@b.c', 'pw', '123456', '']],
    ['forgot', ['#link-forgot'], 'goForgot', ['a@b.c', 'newpw', '654321'], ['a@b.c', '654321', 'newpw']],
  ];
  for (const [mode, clicks, fn, [email, pw, code], want] of cases) {
    await h.reset();
    await h.push({ phase: 'need_login' });
    for (const c of clicks) await h.click(c);
    await fill('email', email);
    await fill('password', pw);
    if (code) await fill('code', code);
    await h.page.press('#password', 'Enter');
    assert.deepEqual(await h.calls(fn), [want], mode);
  }
});

test('missing fields are named before anything is sent', async () => {
  await h.click('#btn-submit');
  await fill('email', 'a@b.c');
  await h.click('#btn-submit');
  await fill('password', 'pw');
  await h.click('#link-register');
  await h.click('#btn-submit');
  assert.deepEqual(await h.toasts(), ['请填写邮箱和密码', '请填写邮箱和密码', '请填写邮箱验证码']);
  assert.deepEqual(await h.calls('goRegister'), []);
  await fill('email', ' ');
  await h.click('#btn-code');
  assert.equal(await h.lastToast(), '请先填写邮箱');
  assert.deepEqual(await h.calls('goSendCode'), []);
});

test('a running submission is not sent twice, and the button is back after it', async () => {
  await h.answer('goLogin', { manual: true });
  await fill('email', 'a@b.c');
  await fill('password', 'pw');
  await h.page.press('#password', 'Enter');
  await h.page.press('#password', 'Enter');
  assert.equal((await h.calls('goLogin')).length, 1);
  assert.ok(await disabled('btn-submit'));
  await h.settle('goLogin', { value: null });
  assert.ok(!(await disabled('btn-submit')));
});

const lockMsg = (t) => '密码错误次数过多，账号已被锁定，请在 ' + t + ' 后重试，或通过「忘记密码」重置后立即登录。';

test('a lockout counts down in one figure from the start, to a fresh look at the end', async () => {
  await h.answer('goLogin', { reject: '账号已被锁定' });
  const open = { value: { locked: false, remaining_seconds: 0, remaining_attempts: 5, show_warning: false, hint: '' } };
  await h.answer('goLoginState', [
    open,
    { value: { locked: true, remaining_seconds: 125, remaining_attempts: 0, show_warning: true, hint: lockMsg('2 分钟') } },
    open,
  ]);
  await fill('email', ' a@b.c ');
  await fill('password', 'bad');
  await h.page.press('#password', 'Enter');
  await h.flush();
  // The lock is the whole story: one text, no toast, no second box.
  assert.deepEqual(await h.toasts(), []);
  assert.ok(!(await h.visible('login-error')));
  // Once on leaving the e-mail field, once after the failure.
  assert.deepEqual(await h.calls('goLoginState'), [['a@b.c'], ['a@b.c']]);
  assert.equal(await h.text('login-lockout'), lockMsg('3 分钟'));
  assert.ok(await disabled('btn-submit'));
  // Minutes round up, so the figure never falls below the remaining time.
  const msg = lockMsg;
  const steps = [[1000, msg('3 分钟')], [4000, msg('2 分钟')], [59000, msg('2 分钟')], [1000, msg('1 分钟')], [1000, msg('59 秒')], [58000, msg('1 秒')]];
  for (const [ms, want] of steps) {
    await h.tick(ms);
    assert.equal(await h.text('login-lockout'), want);
  }
  await h.tick(1000);
  await h.flush();
  assert.equal((await h.calls('goLoginState')).length, 3);
  assert.ok(!(await h.visible('login-lockout')));
  assert.ok(!(await disabled('btn-submit')));
});

test('leaving the e-mail field asks for its lockout; the start-up error is shown', async () => {
  await h.answer('goLoginState', { value: { locked: false, remaining_attempts: 2, show_warning: true, hint: '再错 2 次将锁定 1 小时' } });
  await fill('email', ' x@y.z ');
  await h.page.focus('#password');
  await h.flush();
  assert.deepEqual(await h.calls('goLoginState'), [['x@y.z']]);
  assert.equal(await h.text('login-lockout'), '再错 2 次将锁定 1 小时');
  await h.push({ phase: 'need_login', error: '登录已过期，请重新登录' });
  assert.equal(await h.text('login-error'), '登录已过期，请重新登录');
});

test('a password reset returns to sign-in with a lasting note and lifts the lockout', async () => {
  await h.answer('goLoginState', [
    { value: { locked: true, remaining_seconds: 3000, hint: '账号已锁定' } },
    { value: { locked: false, hint: '' } },
  ]);
  await fill('email', 'a@b.c');
  await h.page.focus('#password');
  await h.flush();
  assert.ok(await disabled('btn-submit'));
  await h.click('#link-forgot');
  await fill('code', '111111');
  await fill('password', 'fresh');
  await h.page.press('#code', 'Enter');
  await h.flush();
  assert.deepEqual(await h.calls('goForgot'), [['a@b.c', '111111', 'fresh']]);
  assert.equal(await h.lastToast(), '密码已重置，请用新密码登录');
  assert.equal((await view())[0], '登录');
  assert.equal(await h.text('login-info'), '密码已重置成功，请用新密码登录。');
  assert.equal(await h.page.inputValue('#code'), '');
  assert.ok(!(await h.visible('login-lockout')));
  assert.ok(!(await disabled('btn-submit')));
  // The stopped count-down does not write the lock back.
  await h.tick(5000);
  assert.ok(!(await h.visible('login-lockout')));
});

test('the code button: usable again at once after a failure, blocked 60 s after a send', async () => {
  await h.click('#link-register');
  await fill('email', 'a@b.c');
  await h.answer('goSendCode', { reject: '发送过于频繁' });
  await h.click('#btn-code');
  await h.flush();
  assert.ok(!(await disabled('btn-code')));
  assert.equal(await h.lastToast(), '发送过于频繁');
  await h.answer('goSendCode', { value: null });
  await h.click('#btn-code');
  await h.flush();
  assert.equal(await h.lastToast(), '验证码已发送，请查收邮件');
  assert.ok(await disabled('btn-code'));
  await h.tick(1000);
  assert.equal(await h.text('btn-code'), '59 秒');
  await h.tick(58000);
  assert.ok(await disabled('btn-code'));
  await h.tick(1000);
  assert.ok(!(await disabled('btn-code')));
  assert.equal(await h.text('btn-code'), '发送验证码');
});

// One event, one text: a wrong password that was counted is told by the
// attempts notice alone (whether the failure carried the notice's text or
// not); a failure of another kind keeps its own reason beside the notice.
test('a failed sign-in shows one text, kept until the next action', async () => {
  const hint3 = '密码错误，还可尝试 3 次。连续错误 5 次后账号将被锁定 1 小时。';
  const hint4 = '密码错误，还可尝试 4 次。连续错误 5 次后账号将被锁定 1 小时。';
  const st = (left, hint) => ({ value: { locked: false, remaining_attempts: left, show_warning: !!hint, hint } });
  const cases = [
    ['the failure carries the notice', '邮箱或密码错误 ' + hint3, [st(4, hint4), st(3, hint3)], ['', hint3]],
    ['the failure is counted', '邮箱或密码错误', [st(4, hint4), st(3, hint3)], ['', hint3]],
    ['the first wrong password', '邮箱或密码错误', [st(5, ''), st(4, '')], ['邮箱或密码错误', '']],
    ['the panel is down', '服务器暂时无法访问，请稍后再试', [st(4, hint4), st(4, hint4)], ['服务器暂时无法访问，请稍后再试', hint4]],
  ];
  for (const [what, reason, answers, [error, lockout]] of cases) {
    await h.reset();
    await h.push({ phase: 'need_login' });
    await h.answer('goLoginState', answers);
    await h.answer('goLogin', { reject: reason });
    await fill('email', 'a@b.c');
    await h.page.focus('#password');
    await fill('password', 'bad');
    await h.page.press('#password', 'Enter');
    await h.flush();
    await h.flush();
    const shown = async (id) => (await h.visible(id) ? h.text(id) : '');
    assert.deepEqual([await shown('login-error'), await shown('login-lockout')], [error, lockout], what);
    assert.deepEqual(await h.toasts(), [], what);
  }
  // Kept past any toast's life and across states, gone with the next action.
  await h.tick(10_000);
  await h.push({ phase: 'need_login' });
  assert.equal(await h.text('login-error'), '服务器暂时无法访问，请稍后再试');
  await h.click('#link-register');
  assert.ok(!(await h.visible('login-error')));
});

test('while a sign-in runs the button says so with a spinner', async () => {
  await h.answer('goLogin', { manual: true });
  await fill('email', 'a@b.c');
  await fill('password', 'pw');
  const button = () => h.eval(() => [document.getElementById('btn-submit').textContent,
    !document.getElementById('submit-spinner').hidden, document.getElementById('btn-submit').disabled]);
  assert.deepEqual(await button(), ['登录', false, false]);
  await h.click('#btn-submit');
  assert.deepEqual(await button(), ['正在登录…', true, true]);
  await h.settle('goLogin', { reject: '请求超时，请检查网络后重试' });
  await h.flush();
  assert.deepEqual(await button(), ['登录', false, false]);
});

// A notice that comes or goes while the user moves between the fields must
// not shift them: a click meant for the password would land in the e-mail.
test('the notices move no field', async () => {
  const boxes = () => h.eval(() => ['email', 'password', 'btn-submit', 'link-register', 'link-forgot']
    .map((i) => { const r = document.getElementById(i).getBoundingClientRect(); return [Math.round(r.top), Math.round(r.left)]; }));
  const before = await boxes();
  await h.answer('goLoginState', { value: { locked: false, remaining_attempts: 3, show_warning: true, hint: '密码错误，还可尝试 3 次。' } });
  await fill('email', 'a@b.c');
  await h.page.focus('#password');
  await h.flush();
  await h.push({ phase: 'need_login', error: '登录已过期，请重新登录' });
  await h.eval(() => setBox('login-info', '密码已重置成功，请用新密码登录。'));
  for (const id of ['login-lockout', 'login-error', 'login-info']) assert.ok(await h.visible(id), id);
  assert.deepEqual(await boxes(), before);
});

// Sign-out and the next sign-in: nothing the last user typed or was told is
// left in the form, it is back in the sign-in mode, and the main screen opens
// on the first tab at the top.
test('the next user finds a clean form and the first tab', async () => {
  await h.answer('goLoginState', { value: { locked: false, remaining_attempts: 1, show_warning: true, hint: '密码错误，还可尝试 1 次。' } });
  await h.answer('goSendCode', { value: null });
  await h.click('#link-register');
  await fill('email', 'first@example.com');
  await h.click('#btn-code');
  await fill('code', '123456');
  await fill('password', 'first-secret');
  await h.page.focus('#password');
  await h.flush();
  assert.ok(await h.visible('login-lockout'));
  // The first user gets in and wanders off to the bottom of 我的.
  await h.push(readyState());
  await h.click('#tab-mine');
  await h.eval(() => { document.getElementById('main-content').scrollTop = 400; });
  await h.push({ phase: 'need_login' });
  const form = () => h.eval(() => ({
    values: ['email', 'password', 'code', 'invite'].map((i) => document.getElementById(i).value),
    boxes: ['login-error', 'login-info', 'login-lockout'].filter((i) => !document.getElementById(i).hidden),
    title: document.getElementById('login-title').textContent,
    code: [document.getElementById('btn-code').textContent, document.getElementById('btn-code').disabled],
  }));
  assert.deepEqual(await form(), { values: ['', '', '', ''], boxes: [], title: '登录', code: ['发送验证码', false] });
  await h.push(readyState({ account: { email: 'second@example.com', balance_cents: 0 } }));
  const main = await h.eval(() => [[...document.querySelectorAll('.pane.active, .tab.active')].map((e) => e.id),
    document.getElementById('main-content').scrollTop]);
  assert.deepEqual(main, [['pane-home', 'tab-home'], 0]);
});
