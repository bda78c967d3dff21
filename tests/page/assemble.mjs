// Builds the page document the way the build does (src/ui/page/inline.cmake):
// the scripts named in scripts.list joined in order, the style sheet and the
// script spliced into page.html and their SHA-256 hashes
// written into the Content-Security-Policy. Used when the tests run without a
// CMake build; under ctest they load the built document and check it matches.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

export const pageDir = fileURLToPath(new URL('../../src/ui/page/', import.meta.url));

function splice(text, marker, content) {
  const at = text.indexOf(marker);
  if (at < 0) throw new Error('page.html lacks ' + marker);
  return text.slice(0, at) + content + text.slice(at + marker.length);
}

export function assemblePage() {
  const read = (f) => readFileSync(join(pageDir, f), 'utf8');
  const css = read('page.css');
  const js = read('scripts.list').split('\n').map((f) => f.trim()).filter(Boolean).map(read).join('');
  const hash = (s) => `'sha256-${createHash('sha256').update(s, 'utf8').digest('base64')}'`;
  let html = read('page.html');
  html = html.replace('@STYLE_HASH@', hash(css)).replace('@SCRIPT_HASH@', hash(js));
  html = splice(html, '@PAGE_JS@', js);
  html = splice(html, '@PAGE_CSS@', css);
  return html;
}

export function loadPage() {
  const built = process.env.VQ_PAGE_HTML;
  return built ? readFileSync(built, 'utf8') : assemblePage();
}
