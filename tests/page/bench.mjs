// The page in Chromium, measured in the page up to the next painted frame (a
// message posted from an animation-frame callback runs once that frame has
// been painted). What a user waits for:
//   open     a click on the nodes tab until the list is on screen, at 200,
//            2,000 and 10,000 nodes (script, style, layout, paint)
//   update   a connected session's once-a-second push at 200 nodes until it
//            is painted, on the home and nodes panes, beside the floor of an
//            idle frame asked for the same way; "work" leaves out the wait
//            for the engine's frame clock (script, then the frame's style,
//            layout and paint)
//   test-all results at 40 a second at 200 and 10,000 nodes: how long after
//            its publication each result is on screen; the states name the
//            group's revision and goNodes answers delay updates, as the
//            bridge does (bridge.h)
// bench/ui/page_bench.cpp measures the same in WebKitGTK through the real
// bridge. Prints minimum, median, 95th percentile and maximum in ms.
//   node bench.mjs
import { Host, closeBrowser, readyState, nodes, NOW_S } from './harness.mjs';

// The real clock: the fake one also rounds performance.now() to whole milliseconds.
const h = await Host.open({ fakeClock: false });

function stats(v) {
  const s = [...v].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `min ${s[0].toFixed(2)}  median ${q(0.5).toFixed(2)}  p95 ${q(0.95).toFixed(2)}  max ${s[s.length - 1].toFixed(2)} ms`;
}
const print = (label, v, target = '') => console.log(`${label.padEnd(46)} ${stats(v)}   ${target}`);

function connected(i, over = {}) {
  return readyState({
    conn: 'connected', exit_ip: '203.0.113.45 · 日本',
    session: { started_at: NOW_S, upload_bytes: i * 40000, download_bytes: i * 910000, proxied_bytes: i * 700000, billed_bytes: i * 650000, node_name: '节点 02 香港', rate: 1.5 },
    test_cooldown: i % 10 < 3 ? 10 - (i % 10) : 0,
    remote_dns_ready: true,
    ...over,
  });
}

async function install() {
  await h.eval(() => {
    window.__painted = () => new Promise((r) => requestAnimationFrame(() => {
      const c = new MessageChannel();
      c.port1.onmessage = () => r();
      c.port2.postMessage(0);
    }));
  });
}

for (const n of [200, 2000, 10000]) {
  await h.reset();
  await install();
  await h.push(connected(0, { group: nodes(n) }));
  const times = await h.eval(async () => {
    const out = [];
    for (let i = 0; i < 15; i++) {
      switchTab('home');
      await __painted();
      const t0 = performance.now();
      switchTab('nodes');
      await __painted();
      out.push(performance.now() - t0);
    }
    return out;
  });
  print(`open the nodes pane, ${n} nodes`, times, n > 200 ? '(target < 50 ms)' : '');
}

for (const pane of ['home', 'nodes']) {
  await h.reset();
  await install();
  const group = nodes(200);
  const states = [];
  for (let i = 0; i < 60; i++) states.push(connected(i, { group }));
  const { push, idle } = await h.eval(async ([list, p]) => {
    switchTab(p);
    const measure = async (fn) => {
      await new Promise((r) => setTimeout(r, 60));
      const t0 = performance.now();
      fn();
      const t1 = performance.now();
      let t2 = 0;
      requestAnimationFrame(() => { t2 = performance.now(); });
      await __painted();
      const t3 = performance.now();
      return [t3 - t0, (t1 - t0) + (t3 - t2)];
    };
    const push = [];
    for (const s of list) {
      const json = JSON.stringify(s);
      push.push(await measure(() => window.__onState(JSON.parse(json))));
    }
    const idle = [];
    for (let i = 0; i < list.length; i++) idle.push(await measure(() => {}));
    return { push, idle };
  }, [states, pane]);
  print(`push to the painted frame, ${pane} pane`, push.map((x) => x[0]));
  print(`  floor: an idle frame, ${pane} pane`, idle.map((x) => x[0]));
  print(`  script + style/layout/paint, ${pane} pane`, push.map((x) => x[1]), '(target < 8 ms at 200 nodes)');
}

for (const n of [200, 10000]) {
  await h.reset();
  await install();
  const lags = await h.eval(async ([count, first]) => {
    // The bridge's side: the group and the last answer given, delay updates
    // against it (GroupUpdate in bridge.cpp).
    const host = { group: first, rev: 1, answered: null, answeredRev: 0 };
    window.goNodes = async (held) => {
      const now = host.group;
      let out;
      if (host.answered && held > 0 && held === host.answeredRev && host.answered.nodes.length === now.nodes.length) {
        const delays = [];
        now.nodes.forEach((x, i) => {
          const a = host.answered.nodes[i];
          if (a.delay_ms !== x.delay_ms || a.usable !== x.usable) delays.push([i, x.delay_ms, x.usable ? 1 : 0]);
        });
        out = { rev: host.rev, base: held, group: { name: now.name, now: now.now }, delays };
      } else {
        out = { rev: host.rev, group: now };
      }
      host.answered = now;
      host.answeredRev = host.rev;
      return JSON.parse(JSON.stringify(out));
    };
    const base = { phase: 'ready', conn: 'connected', mode: 'proxy', routing: 'rule' };
    switchTab('nodes');
    window.__onState({ ...base, group_rev: 1 });
    while (!(state.group && state.group.nodes.length === count)) await new Promise((r) => setTimeout(r, 10));
    await __painted();
    const seen = [];
    const inner = applyNodes;
    applyNodes = (a) => {
      inner(a);
      let k = -1;
      if (a && a.delays) for (const d of a.delays) k = Math.max(k, d[0]);
      __painted().then(() => seen.push([performance.now(), k]));
    };
    const published = [];
    const t0 = performance.now();
    for (let k = 1; k <= 400 && k < count; k++) {
      const wait = t0 + 25 * k - performance.now();
      await new Promise((r) => setTimeout(r, Math.max(0, wait)));
      const g = { ...host.group, nodes: host.group.nodes.slice() };
      g.nodes[k] = { ...g.nodes[k], delay_ms: 30 + (k % 400), usable: true };
      host.group = g;
      host.rev++;
      published.push(performance.now());
      window.__onState({ ...base, testing: true, group_rev: host.rev });
    }
    await new Promise((r) => setTimeout(r, 1000));
    const lag = [];
    let at = 0;
    published.forEach((t, i) => {
      while (at < seen.length && seen[at][1] < i + 1) at++;
      lag.push(at < seen.length ? seen[at][0] - t : 1e9);
    });
    return lag;
  }, [n, nodes(n, { now: '' })]);
  print(`test-all page lag, ${n} nodes, 40 results/s`, lags, n === 10000 ? '(target < 100 ms)' : '');
}

await h.close();
await closeBrowser();
