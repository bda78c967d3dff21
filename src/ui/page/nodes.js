// The nodes pane: the node list of the selected group, selection and delay
// tests.

let lastNodesJSON = '';

// The main screen is left: the next account's list is drawn afresh.
function leaveNodes() { lastNodesJSON = ''; }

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
  // The button follows every state; the list below only its signature, so the
  // row under the pointer is not replaced while the cool-down counts.
  const cooldown = Number(state.test_cooldown) || 0;
  const testBtn = $('btn-test-all');
  setDisabled(testBtn, !!state.testing || cooldown > 0);
  testBtn.classList.toggle('spinning', !!state.testing);
  setText('test-all-label', state.testing ? '测速中' : cooldown > 0 ? cooldown + ' 秒' : '测速');

  const group = state.group;
  const testingNodes = list(state.testing_nodes);
  // The access only matters to the empty line.
  const emptyAccess = group && list(group.nodes).length ? '' : state.access || '';
  const sig = JSON.stringify([group || null, !!state.testing, testingNodes, state.conn || '', emptyAccess]);
  if (sig === lastNodesJSON) return;
  lastNodesJSON = sig;

  const box = $('nodes-list');
  box.replaceChildren();
  const nodes = group ? list(group.nodes) : [];
  if (!nodes.length) {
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

  // Rows carry their node's name; one listener on the list (installed at
  // start-up) serves them all, which keeps a 200-row rebuild cheap.
  box.classList.toggle('offline', offline);
  const frag = document.createDocumentFragment();
  for (const n of nodes) {
    const name = String(n.name ?? '');
    const row = el('div', 'node' + (name === group.now ? ' now' : ''));
    row.dataset.name = name;
    row.appendChild(el('span', 'node-dot' + (n.usable ? '' : ' off')));
    const nm = el('span', 'node-name', name);
    nm.title = name;
    row.appendChild(nm);
    row.appendChild(el('span', 'node-type', n.type ?? ''));
    row.appendChild(delayCell(n, !!state.testing || testingNodes.includes(name), offline));
    frag.appendChild(row);
  }
  box.appendChild(frag);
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
