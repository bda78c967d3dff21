// Render cost of the page under a connected session with 200 nodes: a State
// pushed once a second (session counters move every push, the node delays on
// every tenth push as after a test), timed in the page with performance.now()
// around window.__onState. Also the worst case, a changed node list on every
// push. Prints minimum, median, 95th percentile and maximum in milliseconds;
// on a busy machine the minimum is the figure least disturbed by other work.
//   node bench.mjs [pushes]
import { Host, closeBrowser, readyState, nodes, NOW_S } from './harness.mjs';

const pushes = Number(process.argv[2]) || 300;
// The real clock: the fake one also rounds performance.now() to whole milliseconds.
const h = await Host.open({ fakeClock: false });

function state(i, group) {
  return readyState({
    conn: 'connected', exit_ip: '203.0.113.45 · 日本', group,
    session: { started_at: NOW_S, upload_bytes: i * 40000, download_bytes: i * 910000, proxied_bytes: i * 700000, billed_bytes: i * 650000, node_name: '节点 02 香港', rate: 1.5 },
    test_cooldown: i % 10 < 3 ? 10 - (i % 10) : 0,
    remote_dns_ready: true,
  });
}

async function run(label, changeEvery, pane) {
  await h.reset();
  await h.eval((p) => switchTab(p), pane);
  const base = nodes(200);
  const states = [];
  for (let i = 0; i < pushes; i++) {
    const g = structuredClone(base);
    if (i % changeEvery === 0) g.nodes.forEach((n, k) => { n.delay_ms = 30 + ((k * 7 + i) % 500); });
    states.push(state(i, g));
  }
  // Each push arrives as its own task, as the host's script calls do.
  const times = await h.eval(async (list) => {
    const out = [];
    for (const s of list) {
      const json = JSON.stringify(s);
      await new Promise((r) => setTimeout(r, 0));
      const t0 = performance.now();
      window.__onState(JSON.parse(json));
      out.push(performance.now() - t0);
    }
    return out;
  }, states);
  times.sort((a, b) => a - b);
  const q = (p) => times[Math.min(times.length - 1, Math.floor(p * times.length))].toFixed(2);
  console.log(`${label}: min ${times[0].toFixed(2)} ms, median ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${times[times.length - 1].toFixed(2)} ms over ${times.length} pushes`);
}

await run('home pane, 200 nodes, delays change every 10th push', 10, 'home');
await run('nodes pane, 200 nodes, delays change every 10th push', 10, 'nodes');
await run('nodes pane, 200 nodes, list changes on every push  ', 1, 'nodes');
await h.close();
await closeBrowser();
