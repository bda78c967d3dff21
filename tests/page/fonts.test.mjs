// Chinese is drawn with a real Chinese face: on a machine without one the
// page shows empty boxes, and every screenshot with it, so this fails there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Host, closeBrowser, readyState } from './harness.mjs';

let h;
before(async () => { h = await Host.open(); });
after(async () => { await h.close(); await closeBrowser(); });

// Draws each Chinese character of the element's text alone, in the element's
// font, next to a code point no face has. A character without a glyph is
// drawn as the face's missing-glyph box: the same picture as that code point,
// and the same for every character.
function glyphFaults(selector) {
  const el = document.querySelector(selector);
  const family = getComputedStyle(el).fontFamily;
  const picture = (ch) => {
    const c = document.createElement('canvas');
    c.width = c.height = 48;
    const g = c.getContext('2d');
    g.font = `32px ${family}`;
    g.textBaseline = 'top';
    g.fillText(ch, 8, 8);
    let bits = '';
    const px = g.getImageData(0, 0, 48, 48).data;
    for (let i = 3; i < px.length; i += 4) bits += px[i] > 127 ? '1' : '0';
    return bits;
  };
  const missing = picture('\u{10FFFD}');
  const seen = new Map();
  const faults = [];
  for (const ch of new Set(el.textContent.match(/\p{Script=Han}/gu) || [])) {
    const p = picture(ch);
    if (!p.includes('1')) faults.push(`${ch} draws nothing`);
    else if (p === missing) faults.push(`${ch} is the missing-glyph box`);
    else if (seen.has(p)) faults.push(`${ch} looks like ${seen.get(p)}`);
    seen.set(p, ch);
  }
  return seen.size ? faults : [`${selector} holds no Chinese`];
}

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
    assert.deepEqual(await h.eval(glyphFaults, selector), [], `${selector} in ${faces.join(' + ')}: ${INSTALL}`);
  }
  await cdp.detach();
});
