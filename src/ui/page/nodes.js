// The nodes pane: the node list of the selected group, selection and delay
// tests.
//
// The group does not travel with every state: a state names its revision
// ("group_rev") and the page asks for the group with goNodes(the revision it
// holds), getting either the whole group or the delays that changed since.
// A state that carries a whole "group" is used as it stands.
//
// The list is windowed: rows have one fixed height, the list is as tall as
// all of them, and only the rows on screen (and a few either side) exist, so
// opening the pane and scrolling cost the same at 200 and at 10,000 nodes.
// Rows are kept across updates and rewritten only where what they show
// changed; the scroll position and the keyboard cursor stay where they were.

const NODE_STRIDE = 44;   // px: the row's 38 px height and the 6 px gap below it
const NODE_OVERSCAN = 8;  // rows built beyond each edge of the visible part

// The group as last answered by goNodes.
const heldNodes = { rev: 0, group: null };
let nodesPulling = false;
let pushedGroupSeq = 0;
// What the list shows: its key (group revision, tests, connection), the rows
// built, by index, and the cursor (a node name).
const nodesView = { key: '', group: null, rows: new Map(), first: 0, last: -1, cursor: '', wired: false };

// The main screen is left: the next account's list is drawn afresh, and the
// group of this one is not shown to it while the next is on its way.
function leaveNodes() {
  nodesView.key = '';
  nodesView.cursor = '';
  heldNodes.rev = 0;
  heldNodes.group = null;
  if (nodesView.group) {
    nodesView.group = null;
    dropRows($('nodes-list'));
    show($('nodes-bar'), false);
  }
}

// Called with each pushed state before it is rendered: gives it the group.
function takeGroup(s) {
  if (s.group && typeof s.group === 'object') {
    s.__groupKey = 'p' + (++pushedGroupSeq);
    return;
  }
  if (typeof s.group_rev !== 'number') return;
  if (heldNodes.group) {
    s.group = heldNodes.group;
    s.__groupKey = 'r' + heldNodes.rev;
  }
  if (heldNodes.rev < s.group_rev) pullNodes();
}

async function pullNodes() {
  if (nodesPulling || typeof window.goNodes !== 'function') return;
  nodesPulling = true;
  try {
    applyNodes(await window.goNodes(heldNodes.rev));
  } catch (_) {
    // Asked again on the next state that names a newer revision.
  } finally {
    nodesPulling = false;
  }
  if (typeof state.group_rev !== 'number') return;
  if (heldNodes.group) {
    state.group = heldNodes.group;
    state.__groupKey = 'r' + heldNodes.rev;
    render();
  }
  if (heldNodes.rev < state.group_rev) pullNodes();
}

function applyNodes(a) {
  if (!a || typeof a !== 'object' || typeof a.rev !== 'number' || !a.group || typeof a.group !== 'object') {
    heldNodes.rev = 0;
    heldNodes.group = null;
    return;
  }
  if (!('base' in a)) {
    heldNodes.rev = a.rev;
    heldNodes.group = { ...a.group, nodes: list(a.group.nodes) };
    return;
  }
  if (a.base !== heldNodes.rev || !heldNodes.group) {
    // Not against what this page holds: the next question gets the whole group.
    heldNodes.rev = 0;
    heldNodes.group = null;
    return;
  }
  const nodes = heldNodes.group.nodes;
  for (const d of list(a.delays)) {
    const [i, ms, usable] = d;
    if (i >= 0 && i < nodes.length) nodes[i] = { ...nodes[i], delay_ms: ms, usable: !!usable };
  }
  heldNodes.rev = a.rev;
  heldNodes.group = { ...a.group, nodes };
}

function delayCell(node, testing, offline) {
  const cell = el('span', 'delay');
  if (offline) return cell;
  cell.title = '点击单独测速';
  const ms = Number(node.delay_ms) || 0;
  if (testing) {
    cell.title = '测速中';
    cell.appendChild(svgIcon('', ['M12 3a9 9 0 0 1 9 9']));
  } else if (!node.usable) {
    cell.classList.add('dead');
    cell.textContent = '超时';
  } else if (ms <= 0) {
    cell.classList.add('untested');
    cell.textContent = '测速';
  } else {
    cell.classList.add(ms < 150 ? 'fast' : ms < 400 ? 'medium' : 'slow');
    cell.textContent = ms + ' ms';
  }
  return cell;
}

function renderNodes() {
  // The button follows every state; the list below only its key, so the row
  // under the pointer is not replaced while the cool-down counts.
  const cooldown = Number(state.test_cooldown) || 0;
  const testBtn = $('btn-test-all');
  setDisabled(testBtn, !!state.testing || cooldown > 0);
  testBtn.classList.toggle('spinning', !!state.testing);
  setText('test-all-label', state.testing ? '测速中' : cooldown > 0 ? cooldown + ' 秒' : '测速');

  const group = state.group && typeof state.group === 'object' ? state.group : null;
  // A group named but not answered yet: the list stays as it is until it comes.
  if (!group && typeof state.group_rev === 'number') return;
  const testingNodes = list(state.testing_nodes);
  // The access only matters to the empty line.
  const emptyAccess = group && list(group.nodes).length ? '' : state.access || '';
  const key = [group ? state.__groupKey || '' : '-', state.testing ? 1 : 0, state.conn || '', emptyAccess,
    ...testingNodes].join('\n');
  if (key === nodesView.key) return;
  nodesView.key = key;
  wireNodes();

  const box = $('nodes-list');
  const nodes = group ? list(group.nodes) : [];
  if (!nodes.length) {
    nodesView.group = null;
    dropRows(box);
    box.style.height = '';
    show($('nodes-bar'), false);
    show($('nodes-empty'), true);
    // A blocked account cannot connect: say why instead of promising a list.
    const blocked = accessEntry();
    setText('nodes-empty', state.conn === 'connected' ? '内核未返回节点列表'
      : blocked ? blocked.banner : '第一次连接之后，这里就能换节点了');
    return;
  }
  show($('nodes-bar'), true);
  show($('nodes-empty'), false);
  const offline = !!group.offline;
  show(testBtn, !offline);
  if (offline && state.conn === 'connected') setText('group-name', '正在获取节点列表');
  else if (offline) setText('group-name', '未连接 · 选择将在下次连接时生效');
  else setText('group-name', (group.name || '') + ' · ' + nodes.length + ' 个节点');
  box.classList.toggle('offline', offline);
  const height = (nodes.length * NODE_STRIDE - (NODE_STRIDE - 38)) + 'px';
  if (box.style.height !== height) box.style.height = height;
  nodesView.group = { nodes, now: String(group.now ?? ''), offline, testingAll: !!state.testing, testing: new Set(testingNodes) };
  paintNodes();
}

function dropRows(box) {
  box.replaceChildren();
  nodesView.rows.clear();
  nodesView.first = 0;
  nodesView.last = -1;
}

// The rows from first to last (inclusive) that the scroll position shows.
function visibleNodes(count) {
  const content = $('main-content');
  const box = $('nodes-list');
  let top = 0;
  let height = window.innerHeight || 680;
  if (box.offsetParent !== null) {
    // The list's top inside the scrolled content, and how much of it is on screen.
    const listTop = box.getBoundingClientRect().top - content.getBoundingClientRect().top + content.scrollTop;
    top = content.scrollTop - listTop;
    height = content.clientHeight;
  }
  const first = Math.max(0, Math.floor(top / NODE_STRIDE) - NODE_OVERSCAN);
  const last = Math.min(count - 1, Math.ceil((top + height) / NODE_STRIDE) + NODE_OVERSCAN);
  return [first, Math.max(first - 1, last)];
}

// Builds the rows on screen and drops the others; a kept row is rewritten
// only when what it shows changed.
function paintNodes() {
  const v = nodesView.group;
  const box = $('nodes-list');
  if (!v) return;
  const [first, last] = visibleNodes(v.nodes.length);
  const rows = new Map();
  let order = false;
  for (let i = first; i <= last; i++) {
    const n = v.nodes[i] || {};
    const name = String(n.name ?? '');
    const testing = v.testingAll || v.testing.has(name);
    const sig = [name, n.type ?? '', Number(n.delay_ms) || 0, n.usable ? 1 : 0, name === v.now ? 1 : 0,
      testing ? 1 : 0, v.offline ? 1 : 0, name === nodesView.cursor ? 1 : 0].join('\n');
    let row = nodesView.rows.get(i);
    if (!row) {
      row = el('div', 'node');
      row.style.top = (i * NODE_STRIDE) + 'px';
      order = true;
    }
    if (row.__sig !== sig) {
      row.__sig = sig;
      row.className = 'node' + (name === v.now ? ' now' : '') + (name === nodesView.cursor ? ' cursor' : '');
      row.dataset.name = name;
      const nm = el('span', 'node-name', name);
      nm.title = name;
      row.replaceChildren(el('span', 'node-dot' + (n.usable ? '' : ' off')), nm,
        el('span', 'node-type', n.type ?? ''), delayCell(n, testing, v.offline));
    }
    rows.set(i, row);
  }
  if (order || rows.size !== nodesView.rows.size || first !== nodesView.first) {
    // In list order, so that the document reads as the list does.
    box.replaceChildren(...rows.values());
  }
  nodesView.rows = rows;
  nodesView.first = first;
  nodesView.last = last;
}

// Scrolling builds the rows coming into view; the keyboard moves a cursor
// through the list (arrows, Page Up/Down, Home/End) and Enter selects.
function wireNodes() {
  if (nodesView.wired) return;
  nodesView.wired = true;
  const box = $('nodes-list');
  box.tabIndex = 0;
  box.setAttribute('role', 'listbox');
  box.setAttribute('aria-label', '节点列表');
  $('main-content').addEventListener('scroll', () => {
    if (nodesView.group && $('pane-nodes').classList.contains('active')) paintNodes();
  }, { passive: true });
  box.addEventListener('keydown', onNodesKey);
}

function onNodesKey(e) {
  const v = nodesView.group;
  if (!v || !v.nodes.length) return;
  const count = v.nodes.length;
  const page = Math.max(1, Math.floor($('main-content').clientHeight / NODE_STRIDE) - 1);
  let at = v.nodes.findIndex((n) => String(n.name ?? '') === nodesView.cursor);
  const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page, Home: -count, End: count };
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    if (at >= 0) selectNode(nodesView.cursor);
    return;
  }
  if (!(e.key in moves)) return;
  e.preventDefault();
  if (at >= 0 || e.key === 'Home' || e.key === 'End') {
    at = Math.min(count - 1, Math.max(0, Math.max(at, 0) + moves[e.key]));
  } else {
    // The first arrow key puts the cursor on the node in use, else on the first or last row.
    at = v.nodes.findIndex((n) => String(n.name ?? '') === v.now);
    if (at < 0) at = moves[e.key] > 0 ? 0 : count - 1;
  }
  nodesView.cursor = String(v.nodes[at].name ?? '');
  // Brings the cursor's row into view, then draws what is on screen.
  const content = $('main-content');
  const box = $('nodes-list');
  const listTop = box.getBoundingClientRect().top - content.getBoundingClientRect().top + content.scrollTop;
  const rowTop = listTop + at * NODE_STRIDE;
  if (rowTop < content.scrollTop) content.scrollTop = rowTop;
  else if (rowTop + NODE_STRIDE > content.scrollTop + content.clientHeight) {
    content.scrollTop = rowTop + NODE_STRIDE - content.clientHeight;
  }
  paintNodes();
}

// A click on the delay cell tests that node alone (never reaching the row);
// anywhere else on the row selects it. Cached rows have no delay action.
function onNodeClick(e) {
  const row = e.target instanceof Element ? e.target.closest('.node') : null;
  if (!row) return;
  const name = row.dataset.name;
  if (e.target.closest('.delay') && !$('nodes-list').classList.contains('offline')) testNode(name);
  else selectNode(name);
}

function testAll() {
  const cooldown = Number(state.test_cooldown) || 0;
  if (state.conn !== 'connected') { toast('请先连接'); return; }
  if (state.testing) return;
  if (cooldown > 0) { toast('测速太频繁会被机场风控，请等 ' + cooldown + ' 秒'); return; }
  call('goTestAll');
}

function testNode(name) {
  if (state.conn !== 'connected') { toast('请先连接'); return; }
  call('goTestNode', name);
}

async function selectNode(name) {
  const offline = !!(state.group && state.group.offline);
  const r = await callQuiet('goSelectNode', name);
  if ('error' in r) { toast(r.error); return; }
  if (offline) toast('已选择 ' + name + '，下次连接时生效');
}
