// Code blocks of the preview highlighted by language; loaded only when a
// rendered note has a fenced block. The highlighter escapes the code text and
// adds span elements with class names only.
import hljs from 'highlight.js/lib/core';
import bash from 'highlight.js/lib/languages/bash';
import c from 'highlight.js/lib/languages/c';
import cpp from 'highlight.js/lib/languages/cpp';
import css from 'highlight.js/lib/languages/css';
import go from 'highlight.js/lib/languages/go';
import java from 'highlight.js/lib/languages/java';
import javascript from 'highlight.js/lib/languages/javascript';
import json from 'highlight.js/lib/languages/json';
import python from 'highlight.js/lib/languages/python';
import rust from 'highlight.js/lib/languages/rust';
import sql from 'highlight.js/lib/languages/sql';
import typescript from 'highlight.js/lib/languages/typescript';
import xml from 'highlight.js/lib/languages/xml';
import yaml from 'highlight.js/lib/languages/yaml';

const LANGUAGES = { bash, c, cpp, css, go, java, javascript, json, python, rust, sql, typescript, xml, yaml };
for (const [name, lang] of Object.entries(LANGUAGES)) hljs.registerLanguage(name, lang);

// Blocks of a language it knows; a block without one, or of another, stays plain.
export function highlightBlocks(root) {
  for (const code of root.querySelectorAll('pre > code[class*="language-"]')) {
    const lang = /language-([\w+#-]+)/.exec(code.className)?.[1]?.toLowerCase();
    if (!lang || !hljs.getLanguage(lang)) continue;
    const { value } = hljs.highlight(code.textContent, { language: lang, ignoreIllegals: true });
    code.innerHTML = value;
    code.classList.add('hljs');
  }
}
