// The small steps every scenario file takes on the window and the notes folder.
import fs from 'node:fs';
import path from 'node:path';

// `h` is the run's harness: its page runner, its until and its notes folder.
export function pageHelpers(h) {
  const { until, notes } = h;
  // A script that failed in the page fails the step.
  const page = async (d, body, ...args) => {
    const r = await h.page(d, body, ...args);
    if (r && typeof r === 'object' && '__error' in r) throw new Error(`in the page: ${r.__error}`);
    return r;
  };
  const write = (rel, text) => { fs.mkdirSync(path.dirname(path.join(notes, rel)), { recursive: true }); fs.writeFileSync(path.join(notes, rel), text); };
  const read = (rel) => fs.readFileSync(path.join(notes, rel), 'utf8');
  const exists = (rel) => fs.existsSync(path.join(notes, rel));
  // Clicks the first match of `css` unless it is missing or disabled; answers whether it did.
  const click = (d, css) => page(d, 'const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;', css);
  const press = (d, css, what = css) => until(what, () => click(d, css));
  const view = (d, id) => press(d, `[data-view=${id}]`, `view ${id}`);
  const folder = (d, rel) => press(d, `[data-folder='${rel}']`, `folder ${rel}`);
  const choose = (d, css, value) => until(`${css} = ${value}`, () => page(d, `const s = document.querySelector(arguments[0]); if (!s || s.disabled) return false;
    s.value = arguments[1]; if (s.value !== arguments[1]) return false; s.dispatchEvent(new Event('change', { bubbles: true })); return true;`, css, value));
  // The confirmations of the page answer yes (a native prompt would stop the driver).
  const confirmAll = (d) => page(d, 'window.confirm = () => true; return true;');
  return { page, write, read, exists, click, press, view, folder, choose, confirmAll };
}
