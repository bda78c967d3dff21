'use strict';
// The page draws the whole application state on every push and acts only by
// calling the host's bound go… functions. Texts that come from the state, the
// panel or the subscription are always written as plain text.
//
// The script is built from one file per pane (scripts.list gives the order;
// this file comes first and makes the whole script strict). Each file keeps
// the state of its own pane; the others reach it only through its functions.
// This one holds what every pane uses: DOM helpers, the bound calls, the
// toast and the formatters.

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

const armedAt = new WeakMap();
// Two-click confirmation, remembered per button: with one shared time, arming
// one order's cancel and clicking another's would cancel the second at once.
function armedTwice(btn, label, confirming, ms = 3000) {
  const now = Date.now();
  const at = armedAt.get(btn);
  if (at !== undefined && now - at <= ms) {
    armedAt.delete(btn);
    btn.textContent = label;
    return true;
  }
  armedAt.set(btn, now);
  btn.textContent = confirming;
  setTimeout(() => {
    if (armedAt.get(btn) === now) armedAt.delete(btn);
    if (btn.isConnected && !armedAt.has(btn)) btn.textContent = label;
  }, ms);
  return false;
}

// Puts the text on the clipboard; false when the engine refuses. The
// asynchronous clipboard is not offered to every document, the copy command
// on a selected field is.
async function copyText(text) {
  try {
    if (navigator.clipboard && navigator.clipboard.writeText) {
      await navigator.clipboard.writeText(String(text));
      return true;
    }
  } catch (_) {
    // Falls through to the copy command.
  }
  const area = el('textarea');
  area.value = String(text);
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch (_) { ok = false; }
  area.remove();
  return ok;
}
