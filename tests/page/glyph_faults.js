// One expression, a function of a CSS selector: evaluated as it stands by
// the page tests in a browser and by the window tests in WebKitGTK.
//
// Draws each Chinese character of the element's text alone, in the element's
// font, next to a code point no face has. A character without a glyph is
// drawn as the face's missing-glyph box: the same picture as that code point,
// and the same for every character.
(selector) => {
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
