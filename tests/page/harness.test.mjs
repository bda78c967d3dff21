// The harness's own cut-content check, on small documents whose answer is
// known: it must not cry wolf over blanks, and must still see a cut word.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser } from './harness.mjs';

let owner, h;
// A page of its own: the page document's policy would refuse the fixtures' styles.
before(async () => {
  owner = await Host.open({ fakeClock: false });
  h = new Host(owner.context, await owner.context.newPage());
});
after(async () => { await owner.close(); await closeBrowser(); });

const box = (style, text) => `<!doctype html><html><head><meta charset="utf-8"><style>
  body { margin: 0; font: 14px monospace; overflow: hidden; }
  #box { width: 160px; ${style} }
</style></head><body><div id="box" class="b">${text}</div></body></html>`;

const SPACES = ' '.repeat(200);
const WORD = 'W'.repeat(60);

const CASES = [
  // A pre-wrap line keeps its spaces and lets them hang past the line end:
  // their boxes lie outside the box that clips them, yet nothing is missing.
  { name: 'spaces hanging at the end of pre-wrap lines', want: [],
    style: 'white-space: pre-wrap; overflow-y: auto', text: `更新说明${SPACES}修复连接问题${SPACES}提升速度` },
  { name: 'a word running out of a pre-wrap box', want: ['text cut #box.b'],
    style: 'white-space: pre-wrap; overflow: hidden; overflow-wrap: normal', text: `更新${SPACES}${WORD}` },
  { name: 'a word running out of a clipping box', want: ['text cut #box.b'],
    style: 'white-space: nowrap; overflow: hidden', text: WORD },
  { name: 'a word cut on purpose with an ellipsis', want: [],
    style: 'white-space: nowrap; overflow: hidden; text-overflow: ellipsis', text: WORD },
];

test('cut text is found in glyphs, not in blanks', async () => {
  for (const c of CASES) {
    await h.page.setContent(box(c.style, c.text));
    assert.deepEqual(await h.hasHorizontalScroll(), c.want, c.name);
  }
});
