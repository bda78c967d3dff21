// A scripted host for the page: headless Chromium through playwright-core,
// the 36 bound go… functions recording their calls and answering from the
// test, states pushed through window.__onState, and a fake clock so that
// count-downs and toast time-outs run without waiting.
import { chromium } from 'playwright-core';
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { loadPage } from './assemble.mjs';

export const BOUND = [
  'goReady', 'goConnect', 'goDisconnect', 'goLogin', 'goRegister', 'goSendCode', 'goForgot', 'goLogout',
  'goSelectNode', 'goTestAll', 'goTestNode', 'goRefreshNodes', 'goRefreshExitIP', 'goRefreshSubscription',
  'goSetMode', 'goSetRouting', 'goLoginState', 'goOpenURL', 'goQuit', 'goExportDiagnostics',
  'goRecheckAccess', 'goLoadShop', 'goPurchase', 'goPayPending', 'goResumeOrder', 'goCheckOrder',
  'goCancelOrder', 'goOrders', 'goTrafficHistory', 'goClearTrafficHistory', 'goRedeemGiftCard',
  'goSetRemoteDNS', 'goTestRemoteDNS', 'goReconnect', 'goOpenDiagnosticsFolder', 'goNodes',
];

export const TZ = 'Asia/Shanghai';
// 2026-03-01 12:00:00 in Shanghai.
export const NOW = Date.UTC(2026, 2, 1, 4, 0, 0);
export const NOW_S = NOW / 1000;

const shotsDir = process.env.VQ_PAGE_SHOTS
  || fileURLToPath(new URL('../../build/page-shots/', import.meta.url));

let browser = null;
let pageURL = null;
let pageTmp = null;

export async function launch() {
  if (!browser) {
    browser = await chromium.launch({
      executablePath: process.env.VQ_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      env: { ...process.env, TZ },
    });
    // Loaded from a file so that the host's start-up script runs before the
    // page's own, as in the real window.
    pageTmp = mkdtempSync(join(tmpdir(), 'vq-page-'));
    writeFileSync(join(pageTmp, 'page.html'), loadPage());
    pageURL = 'file://' + join(pageTmp, 'page.html');
  }
  return browser;
}

export async function closeBrowser() {
  if (browser) await browser.close();
  browser = null;
  if (pageTmp) rmSync(pageTmp, { recursive: true, force: true });
  pageTmp = null;
}

// Runs in the page before its own script, as the native host's start-up script does.
function hostScript(names) {
  const host = { calls: [], answers: {}, pending: [], violations: [], toasts: [] };
  window.__host = host;
  window.__version = '0.6.4';
  window.__tunAvailable = true;
  document.addEventListener('securitypolicyviolation', (e) => {
    host.violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  for (const name of names) {
    window[name] = (...args) => {
      host.calls.push({ name, args });
      let a = host.answers[name];
      if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
      if (a && a.manual) {
        return new Promise((resolve, reject) => host.pending.push({ name, args, resolve, reject }));
      }
      if (a && 'reject' in a) return Promise.reject(a.reject);
      return Promise.resolve(a && 'value' in a ? a.value : null);
    };
  }
  document.addEventListener('DOMContentLoaded', () => {
    const t = document.getElementById('toast');
    new MutationObserver(() => host.toasts.push(t.textContent)).observe(t, { childList: true, characterData: true, subtree: true });
  });
}

export class Host {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.errors = [];
    page.on('pageerror', (e) => this.errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') this.errors.push(m.text()); });
  }

  static async open({ scheme = 'light', bound = BOUND, answers = {}, fakeClock = true } = {}) {
    const b = await launch();
    const context = await b.newContext({
      viewport: { width: 400, height: 680 }, colorScheme: scheme, timezoneId: TZ, locale: 'zh-CN',
    });
    const page = await context.newPage();
    page.setDefaultTimeout(5000);
    const h = new Host(context, page);
    if (fakeClock) {
      await page.clock.install({ time: NOW - 60_000 });
      await page.clock.pauseAt(NOW);
    }
    await page.addInitScript(hostScript, bound);
    if (Object.keys(answers).length) {
      await page.addInitScript((a) => { Object.assign(window.__host.answers, a); }, answers);
    }
    await page.goto(pageURL, { waitUntil: 'load' });
    return h;
  }

  // A fresh page in the same browser context: the document reloaded, the
  // host's records empty, the clock where it was.
  async reset({ scheme = 'light' } = {}) {
    this.errors = [];
    await this.page.emulateMedia({ colorScheme: scheme });
    await this.page.reload({ waitUntil: 'load' });
  }
  now() { return this.page.evaluate(() => Math.floor(Date.now() / 1000)); }
  press(key) { return this.page.keyboard.press(key); }

  async close() { await this.context.close(); }

  push(state) { return this.page.evaluate((s) => window.__onState(s), state); }
  answer(name, a) { return this.page.evaluate(([n, v]) => { window.__host.answers[n] = v; }, [name, a]); }
  calls(name) {
    return this.page.evaluate((n) => window.__host.calls.filter((c) => !n || c.name === n).map((c) => c.args), name);
  }
  toasts() { return this.page.evaluate(() => window.__host.toasts.filter(Boolean)); }
  lastToast() { return this.toasts().then((t) => t[t.length - 1]); }
  violations() { return this.page.evaluate(() => window.__host.violations); }
  pending(name) { return this.page.evaluate((n) => window.__host.pending.filter((p) => p.name === n).length, name); }
  // Settles the oldest pending call of that name.
  async settle(name, { value = null, reject } = {}) {
    await this.page.evaluate(([n, v, r]) => {
      const i = window.__host.pending.findIndex((p) => p.name === n);
      if (i < 0) throw new Error('no pending ' + n);
      const [p] = window.__host.pending.splice(i, 1);
      if (r !== undefined) p.reject(r); else p.resolve(v);
    }, [name, value, reject]);
    await this.flush();
  }
  // Lets the page's awaiting code run after a promise settles.
  flush() { return this.page.evaluate(() => new Promise((r) => queueMicrotask(r)).then(() => Promise.resolve())); }
  tick(ms) { return this.page.clock.runFor(ms); }
  text(id) { return this.page.evaluate((i) => document.getElementById(i).textContent, id); }
  visible(id) { return this.page.locator('#' + id).isVisible(); }
  click(selector) { return this.page.click(selector); }
  eval(fn, arg) { return this.page.evaluate(fn, arg); }
  async shot(name) {
    mkdirSync(shotsDir, { recursive: true });
    await this.page.screenshot({ path: join(shotsDir, name + '.png') });
  }
  // Content cut off at the side or scrolling sideways, anywhere visible: an
  // element reaching past the window, a horizontal scroll, or text running
  // past the box that clips it. Names cut on purpose with an ellipsis do not
  // count; decorations (the spinning rings) are not text and do not count,
  // nor do blanks, which show nothing whether they fit or not.
  hasHorizontalScroll() {
    return this.page.evaluate(() => {
      const wide = [];
      const name = (e) => '#' + (e.id || '') + '.' + String(e.className && e.className.baseVal !== undefined ? e.className.baseVal : e.className);
      const W = window.innerWidth;
      for (const e of document.querySelectorAll('body *')) {
        if (!e.getClientRects().length || e instanceof SVGElement) continue;
        const cs = getComputedStyle(e);
        if (cs.visibility === 'hidden') continue;
        const r = e.getBoundingClientRect();
        if (r.width > 0 && (r.right > W + 0.5 || r.left < -0.5) && cs.position !== 'fixed') wide.push('outside ' + name(e));
        if (['auto', 'scroll'].includes(cs.overflowX) && e.scrollWidth > e.clientWidth + 1) wide.push('scrolls ' + name(e));
      }
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let t = walker.nextNode(); t; t = walker.nextNode()) {
        if (!t.textContent.trim()) continue;
        const parent = t.parentElement;
        if (!parent || !parent.getClientRects().length || getComputedStyle(parent).visibility === 'hidden') continue;
        let clip = parent;
        while (clip && clip !== document.body && getComputedStyle(clip).overflowX === 'visible') clip = clip.parentElement;
        if (clip && getComputedStyle(clip).textOverflow === 'ellipsis') continue;
        const right = clip && clip !== document.body ? clip.getBoundingClientRect().right : W;
        // Only the glyphs: spaces that a pre-wrap line lets hang past its
        // end have boxes outside the line, yet nothing of them is missing.
        const range = document.createRange();
        const cut = () => {
          for (const m of t.textContent.matchAll(/\S+/g)) {
            range.setStart(t, m.index);
            range.setEnd(t, m.index + m[0].length);
            for (const rr of range.getClientRects()) {
              if (rr.width > 0 && (rr.right > Math.min(right, W) + 1 || rr.left < -1)) return true;
            }
          }
          return false;
        };
        if (cut()) wide.push('text cut ' + name(parent));
      }
      if (document.documentElement.scrollWidth > W) wide.push('document');
      return wide;
    });
  }
}

// States and records shared by the tests.
export const GiB = 1024 ** 3;

export function readyState(over = {}) {
  return {
    phase: 'ready', conn: 'disconnected', mode: 'proxy', routing: 'rule',
    account: { email: 'user@example.com', balance_cents: 1250, banned: false, has_plan: true },
    subscription: {
      plan_id: 2, plan_name: '标准套餐', upload_bytes: 2 * GiB, download_bytes: 18 * GiB,
      total_bytes: 100 * GiB, expired_at: NOW_S + 30 * 86400, fetched_at: NOW_S - 600,
    },
    ...over,
  };
}

export function nodes(n, over = {}) {
  const list = [];
  for (let i = 0; i < n; i++) {
    list.push({ name: `节点 ${String(i + 1).padStart(2, '0')} 香港`, type: i === 0 ? 'URLTest' : 'Shadowsocks', delay_ms: 40 + i * 37, usable: true });
  }
  return { name: '节点选择', now: list[1] ? list[1].name : '', nodes: list, ...over };
}

export const SHOP = {
  balance_cents: 500,
  methods: [{ id: 1, name: '支付宝' }, { id: 2, name: '微信支付' }],
  plans: [
    {
      id: 1, name: '入门套餐', description: '适合轻度使用\n每月 50 GB', tags: [], traffic_bytes: 50 * GiB, device_limit: 2,
      prices: [{ cycle: 'month_price', label: '月付', cents: 1500 }, { cycle: 'quarter_price', label: '季付', cents: 3990 }],
      current: false, buyable: true,
    },
    {
      id: 2, name: '标准套餐', description: '', tags: [], traffic_bytes: 100 * GiB, device_limit: 3,
      prices: [{ cycle: 'month_price', label: '月付', cents: 2500 }, { cycle: 'reset_price', label: '流量重置包', cents: 1000 }],
      current: true, buyable: true,
    },
    {
      id: 3, name: '旧版套餐', description: '', tags: [], traffic_bytes: 0, device_limit: 0,
      prices: [{ cycle: 'year_price', label: '年付', cents: 19900 }], current: false, buyable: false,
    },
  ],
};
