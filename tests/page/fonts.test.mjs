// Chinese is drawn with a real Chinese face: on a machine without one the
// page shows empty boxes, and every screenshot with it, so this fails there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Host, closeBrowser, readyState } from './harness.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });

const glyphFaults = readFileSync(new URL('./glyph_faults.js', import.meta.url), 'utf8');

const INSTALL = 'no Chinese font on this machine? scripts/setup installs fonts-noto-cjk';

test('Chinese text is drawn with a Chinese face the page names, in the sans and the monospace stack', async () => {
  await h.push(readyState());
  const cdp = await h.context.newCDPSession(h.page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
  for (const selector of ['#status-text', '#connect-label', '#exit-ip']) {
    // Read before the fonts: reading the element's size lays the page out,
    // and only laid-out text has faces.
    const named = await h.eval((s) => {
      const el = document.querySelector(s);
      if (!el.offsetWidth) return [];
      return getComputedStyle(el).fontFamily.split(',').map((f) => f.trim().replace(/^"|"$/g, '').toLowerCase());
    }, selector);
    assert.ok(named.length, `${selector} is not shown`);
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    const faces = fonts.map((f) => f.familyName);
    assert.ok(faces.length, `${selector} draws no text`);
    for (const face of faces) {
      assert.ok(named.includes(face.toLowerCase()), `${selector} is drawn with ${face}, a face the page does not name (${INSTALL})`);
    }
    assert.deepEqual(await h.eval(`(${glyphFaults})(${JSON.stringify(selector)})`), [], `${selector} in ${faces.join(' + ')}: ${INSTALL}`);
  }
  await cdp.detach();
});
