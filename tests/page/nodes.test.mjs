// The nodes pane with large lists: the group fetched by revision, the
// windowed list, scrolling and the keyboard.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser, readyState, nodes } from './harness.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });
beforeEach(async () => {
  await h.reset();
  await h.eval(() => switchTab('nodes'));
});

// The rows that exist: [index from the top offset, name, delay text].
const built = () => h.eval(() => [...document.querySelectorAll('#nodes-list .node')].map((r) => [
  Math.round(parseFloat(r.style.top) / 44), r.querySelector('.node-name').textContent, r.querySelector('.delay').textContent,
]));
const scroll = (top) => h.eval(async (t) => {
  const c = document.getElementById('main-content');
  c.scrollTop = t;
  c.dispatchEvent(new Event('scroll'));
  return c.scrollTop;
}, top);

// Pushes name the group's revision; the page asks for what changed since the
// revision it holds and applies whole groups and delay updates alike.
test('the group is fetched by revision and delay updates apply to what the page holds', async () => {
  const g = nodes(5);
  await h.answer('goNodes', [{ value: { rev: 1, group: g } }]);
  const connected = (over) => readyState({ conn: 'connected', ...over });
  await h.push(connected({ group_rev: 1 }));
  await h.flush();
  assert.deepEqual(await h.calls('goNodes'), [[0]]);
  assert.equal(await h.text('group-name'), '节点选择 · 5 个节点');
  assert.deepEqual((await built()).map((r) => r[2]), ['40 ms', '77 ms', '114 ms', '151 ms', '188 ms']);

  // The same revision again (the session counters moved): nothing is asked.
  await h.push(connected({ group_rev: 1, session: { upload_bytes: 5 } }));
  await h.flush();
  assert.equal((await h.calls('goNodes')).length, 1);

  const steps = [
    // Two results, and another node selected.
    [{ rev: 2, base: 1, group: { name: '节点选择', now: g.nodes[3].name }, delays: [[0, 999, 1], [4, 0, 0]] },
      ['999 ms', '77 ms', '114 ms', '151 ms', '超时'], [1]],
    // An answer against a revision this page does not hold is not applied; the whole group is asked for.
    [{ rev: 3, base: 7, group: { name: '节点选择', now: '' }, delays: [[1, 5, 1]] }, null, [2]],
  ];
  for (const [answer, delays, asked] of steps) {
    await h.answer('goNodes', [{ value: answer }, { value: { rev: answer.rev, group: nodes(2) } }]);
    await h.push(connected({ group_rev: answer.rev }));
    await h.flush();
    await h.flush();
    const calls = await h.calls('goNodes');
    assert.deepEqual(calls[calls.length - asked.length - (delays ? 0 : 1)], asked);
    if (delays) {
      assert.deepEqual((await built()).map((r) => r[2]), delays);
      assert.ok(await h.eval(() => document.querySelector('#nodes-list .node:nth-child(4)').classList.contains('now')));
    } else {
      assert.deepEqual(calls[calls.length - 1], [0]);
      assert.equal(await h.text('group-name'), '节点选择 · 2 个节点');
    }
  }

  // A state with its whole group, as a host without goNodes sends it, is used as it stands.
  await h.push(connected({ group: nodes(3) }));
  assert.equal(await h.text('group-name'), '节点选择 · 3 个节点');
});

// A newer revision named while an answer is on its way is asked for once the
// answer is in, and only then: one question at a time.
test('one question at a time, and the newest revision is asked for last', async () => {
  await h.answer('goNodes', { manual: true });
  for (let rev = 1; rev <= 4; rev++) await h.push(readyState({ conn: 'connected', group_rev: rev }));
  assert.equal(await h.pending('goNodes'), 1);
  await h.settle('goNodes', { value: { rev: 2, group: nodes(4) } });
  await h.flush();
  assert.equal(await h.pending('goNodes'), 1, 'the page holds 2 of 4 and asks again');
  assert.deepEqual((await h.calls('goNodes')).at(-1), [2]);
  await h.settle('goNodes', { value: { rev: 4, base: 2, group: { name: '节点选择', now: '' }, delays: [[3, 12, 1]] } });
  await h.flush();
  assert.equal(await h.pending('goNodes'), 0);
  assert.equal((await built())[3][2], '12 ms');
});

test('a large list builds only the rows on screen, and scrolling builds the rest', async () => {
  const group = nodes(10000);
  await h.push(readyState({ conn: 'connected', group }));
  const first = await built();
  assert.ok(first.length > 10 && first.length < 40, `${first.length} rows built`);
  assert.deepEqual(first[0], [0, group.nodes[0].name, '40 ms']);
  assert.equal(await h.eval(() => document.getElementById('nodes-list').offsetHeight), 10000 * 44 - 6);

  // Far down the list, and after an update: the same place, the rows there.
  const top = await scroll(5000 * 44);
  const at = (await built()).map((r) => r[0]);
  assert.ok(at.includes(5005) && !at.includes(0), `rows ${at[0]}..${at.at(-1)}`);
  const changed = structuredClone(group);
  changed.nodes[5005].delay_ms = 7;
  await h.push(readyState({ conn: 'connected', group: changed, session: { upload_bytes: 1 } }));
  assert.equal(await h.eval(() => document.getElementById('main-content').scrollTop), top);
  assert.deepEqual((await built()).find((r) => r[0] === 5005), [5005, group.nodes[5005].name, '7 ms']);

  // A click lands on the node that row shows.
  await h.click('#nodes-list .node:nth-child(10) .node-name');
  assert.deepEqual(await h.calls('goSelectNode'), [[group.nodes[at[9]].name]]);
});

test('the keyboard moves through the whole list, keeps its place across updates and selects with Enter', async () => {
  const group = nodes(3000);
  await h.push(readyState({ conn: 'connected', group }));
  await h.eval(() => document.getElementById('nodes-list').focus());
  const cursor = () => h.eval(() => {
    const r = document.querySelector('#nodes-list .node.cursor');
    return r ? r.querySelector('.node-name').textContent : null;
  });
  // The first key lands on the node in use, the next one moves on.
  await h.press('ArrowDown');
  assert.equal(await cursor(), group.nodes[1].name);
  await h.press('ArrowDown');
  assert.equal(await cursor(), group.nodes[2].name);
  await h.press('End');
  assert.equal(await cursor(), group.nodes[2999].name, 'the last row is built and in view');
  await h.press('ArrowUp');
  await h.push(readyState({ conn: 'connected', group: structuredClone(group), test_cooldown: 3 }));
  assert.equal(await cursor(), group.nodes[2998].name);
  await h.press('Home');
  await h.press('PageDown');
  const paged = await cursor();
  assert.ok(group.nodes.findIndex((n) => n.name === paged) > 5);
  await h.press('Enter');
  assert.deepEqual(await h.calls('goSelectNode'), [[paged]]);
});

test('after sign-out the next account never sees the last one\'s nodes', async () => {
  await h.answer('goNodes', [{ value: { rev: 1, group: nodes(3) } }, { manual: true }]);
  await h.push(readyState({ conn: 'connected', group_rev: 1 }));
  await h.flush();
  assert.equal(await h.text('group-name'), '节点选择 · 3 个节点');
  await h.push({ phase: 'need_login', conn: 'disconnected', mode: 'proxy' });
  // The next account's group is named; its answer has not come yet.
  await h.push(readyState({ conn: 'disconnected', group_rev: 2 }));
  assert.deepEqual((await h.calls('goNodes')).at(-1), [0]);
  assert.equal(await h.eval(() => document.querySelectorAll('#nodes-list .node').length), 0);
  assert.ok(!(await h.visible('nodes-bar')));
  await h.settle('goNodes', { value: { rev: 2, group: nodes(2, { offline: true }) } });
  assert.equal(await h.text('group-name'), '未连接 · 选择将在下次连接时生效');
});
