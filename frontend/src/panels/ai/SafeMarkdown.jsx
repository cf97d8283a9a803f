// Markdown through the preview's own renderer and sanitiser. Links never
// navigate the view: web and mail links open outside, the rest do nothing.
import { useEffect, useRef } from 'preact/hooks';
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { renderMarkdown, typesetMath } from '../../markdown/render.js';
import { linkKind } from '../../markdown/rules.js';

export function SafeMarkdown({ text, notify, ...rest }) {
  const host = useRef(null);
  useEffect(() => {
    const el = host.current;
    el.replaceChildren(renderMarkdown(text));
    typesetMath(el);
  }, [text]);
  const onClick = (e) => {
    const a = e.target.closest?.('a');
    if (!a) return;
    e.preventDefault();
    const href = a.getAttribute('href');
    if (href && linkKind(href) === 'external') cmd.openExternalUrl(href).catch((err) => notify?.(errorText(err), 'error'));
  };
  return <div ref={host} class="preview ai-markdown" onClick={onClick} {...rest} />;
}
