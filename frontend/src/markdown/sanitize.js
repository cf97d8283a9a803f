// The page's one sanitiser of rendered note HTML: links are kept only where
// the note rules allow them, note images wait for the back end to read them.
import DOMPurify from 'dompurify';
import { SANITIZE_CONFIG, linkKind } from './rules.js';

const purify = DOMPurify(window);
purify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    const href = node.getAttribute('href');
    if (node.hasAttribute('data-wiki')) return;
    const kind = linkKind(href);
    if (kind === 'refused') node.removeAttribute('href');
    node.removeAttribute('target');
  }
  if (node.tagName === 'IMG') {
    const src = node.getAttribute('src');
    node.removeAttribute('src');
    if (src && linkKind(src) === 'relative') node.setAttribute('data-note-src', src);
  }
});

export const sanitize = (html) => purify.sanitize(html, SANITIZE_CONFIG);

// The element's math placeholders typeset with katex.render (DOM nodes, no
// markup strings); a formula katex refuses shows as its source.
export function typesetWith(katex, root) {
  for (const el of root.querySelectorAll('.ql-math[data-tex]')) {
    const tex = el.getAttribute('data-tex');
    try {
      katex.render(tex, el, { displayMode: el.classList.contains('ql-math-display'), throwOnError: true, trust: false,
        strict: 'ignore', maxExpand: 1000, maxSize: 50 });
    } catch (e) {
      el.textContent = tex;
      el.classList.add('ql-math-error');
      el.title = e?.message ?? String(e);
    }
  }
}
