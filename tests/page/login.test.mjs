// The sign-in screen: its three modes, what each submission sends, the
// lockout notice and count-down, and the verification-code button.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser } from './harness.mjs';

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

test('a failed sign-in shows the reason and then the lockout, counting down to a fresh look', async () => {
  await h.answer('goLogin', { reject: '账号已被锁定' });
  const open = { value: { locked: false, remaining_seconds: 0, remaining_attempts: 5, show_warning: false, hint: '' } };
  await h.answer('goLoginState', [
    open,
    { value: { locked: true, remaining_seconds: 125, remaining_attempts: 0, show_warning: true, hint: '账号已锁定' } },
    open,
  ]);
  await fill('email', ' a@b.c ');
  await fill('password', 'bad');
  await h.page.press('#password', 'Enter');
  await h.flush();
  assert.equal(await h.lastToast(), '账号已被锁定');
  // Once on leaving the e-mail field, once after the failure.
  assert.deepEqual(await h.calls('goLoginState'), [['a@b.c'], ['a@b.c']]);
  assert.equal(await h.text('login-lockout'), '账号已锁定');
  assert.ok(await disabled('btn-submit'));
  const msg = (t) => '密码错误次数过多，账号已被锁定，请在 ' + t + ' 后重试，或通过「忘记密码」重置后立即登录。';
  const steps = [[1000, msg('2 分钟')], [4000, msg('2 分钟')], [1000, msg('1 分钟')], [60000, msg('59 秒')], [58000, msg('1 秒')]];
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
