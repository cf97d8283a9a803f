// The math and wiki-link rules on markdown-it, without a DOM: what they emit
// is only placeholders, with note text escaped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { linkKind, markdownRules } from '../../../frontend/src/markdown/rules.js';

const require = createRequire(new URL('../../../frontend/package.json', import.meta.url));
const MarkdownIt = require('markdown-it');
const md = new MarkdownIt({ html: true });
markdownRules(md);
const inline = (s) => md.renderInline(s);

test('inline and display math become placeholders with the TeX escaped', () => {
  const cases = [
    ['$x^2$', '<span class="ql-math" data-tex="x^2">x^2</span>'],
    ['价格 $5 和 $6', '价格 $5 和 $6'],
    ['$ x $', '$ x $'],
    ['\\$x$', '$x$'],
    ['$a\\$b$', '<span class="ql-math" data-tex="a\\$b">a\\$b</span>'],
    ['$a<b$', '<span class="ql-math" data-tex="a&lt;b">a&lt;b</span>'],
    ['$"/><script>$', '<span class="ql-math" data-tex="&quot;/&gt;&lt;script&gt;">"/&gt;&lt;script&gt;</span>'],
    ['`$x$`', '<code>$x$</code>'],
  ];
  for (const [src, html] of cases) assert.equal(inline(src), html, src);
  assert.equal(md.render('$$\nE=mc^2\n$$\n'), '<div class="ql-math ql-math-display" data-tex="E=mc^2">E=mc^2</div>\n');
  assert.equal(md.render('$$a+b$$\n'), '<div class="ql-math ql-math-display" data-tex="a+b">a+b</div>\n');
  assert.equal(md.render('$$\nopen\n'), '<p>$$\nopen</p>\n', 'an unclosed block is text');
});

test('wiki links name their target and label; nothing else is made a link', () => {
  const cases = [
    ['[[周报]]', '<a class="ql-wikilink" href="#" data-wiki="周报">周报</a>'],
    ['[[Project Plan|计划]]', '<a class="ql-wikilink" href="#" data-wiki="Project Plan">计划</a>'],
    ['[["><img src=x>]]', '<a class="ql-wikilink" href="#" data-wiki="&quot;&gt;&lt;img src=x&gt;">"&gt;&lt;img src=x&gt;</a>'],
    ['[[]]', '[[]]'],
    ['[[a\nb]]', '[[a\nb]]'],
  ];
  for (const [src, html] of cases) assert.equal(inline(src), html, src);
});

// The same cases as the library's own grammar (tests/core/wiki_links_test.cpp):
// the targets the preview links are the targets the backlinks count.
test('wiki links follow the library grammar: alias, heading, block, embed, one line, not in code', () => {
  const targets = (src) => [...md.render(src).matchAll(/data-wiki="([^"]*)"/g)].map((m) => m[1]);
  const cases = [
    ['[[Plan|the plan]] [[Plan#Goals]] [[Plan#^b1]] ![[Plan]]', ['Plan', 'Plan', 'Plan', 'Plan']],
    ['[[Plan\\|alias]] [[Work\\Plan]]', ['Plan', 'Work\\Plan']],
    ['[[#^b1]] [[#Goals]] [[|x]] [[ ]]', []],
    ['Type `[[` to start.\n\nSee [[a]].', ['a']],
    ['Type [[ to start.\nSee [[a]].', ['a']],
    ['[[x [[a]] y]]', ['a']],
    ['[[a]b]] [[[x]] [[c]]]', ['x', 'c']],
    ['`[[a]]` [[b]] ``x ` [[c]]`` [[d]]', ['b', 'd']],
    ['\\[[a]] \\`[[b]]` [[c]]', ['b', 'c']],
    ['span `over\n[[a]] lines` [[b]]', ['b']],
    ['- item with a ` tick\n- see [[a]] and `x`', ['a']],
    ['```\n[[a]]\n```\n[[b]]', ['b']],
    ['~~~~ md\n[[a]]\n~~~\n[[b]]\n~~~~\n[[c]]', ['c']],
    ['- list\n\n  ```\n  [[a]]\n  ```\n\n> ```\n> [[b]]\n> ```\n\n[[c]]', ['c']],
    ['| a | b |\n|---|---|\n| [[Plan\\|alias]] | [[周报]] |', ['Plan', '周报']],
  ];
  for (const [src, want] of cases) assert.deepEqual(targets(src), want, src);
  assert.equal(inline('[[Plan#Goals]] ![[Plan|图]]'),
    '<a class="ql-wikilink" href="#" data-wiki="Plan">Plan#Goals</a> <a class="ql-wikilink" href="#" data-wiki="Plan">图</a>');
});

test('link targets: web and mail open outside, relative stays in the library, the rest is refused', () => {
  const cases = [
    ['https://example.org/a', 'external'], ['HTTP://x', 'external'], ['mailto:a@b.c', 'external'],
    ['other.md', 'relative'], ['../img/a.png', 'relative'], ['#top', 'anchor'], ['', 'anchor'],
    ['javascript:alert(1)', 'refused'], [' JavaScript:alert(1)', 'refused'], ['data:text/html,x', 'refused'],
    ['file:///etc/passwd', 'refused'], ['//evil.example/x', 'refused'], ['quillora-app://app/index.html', 'refused'],
  ];
  for (const [href, kind] of cases) assert.equal(linkKind(href), kind, href);
});

test('task list items render a box with their line, not the raw marker', () => {
  const cases = [
    ['- [ ] 买菜\n', '<ul>\n<li class="task-item"><span class="task-box" role="checkbox" aria-checked="false" data-task-line="0"></span>买菜</li>\n</ul>\n'],
    ['- a\n- [x] 完成\n', '<ul>\n<li>a</li>\n<li class="task-item"><span class="task-box done" role="checkbox" aria-checked="true" data-task-line="1"></span>完成</li>\n</ul>\n'],
    ['1. [X] 大写\n', '<ol>\n<li class="task-item"><span class="task-box done" role="checkbox" aria-checked="true" data-task-line="0"></span>大写</li>\n</ol>\n'],
    ['- [ ]\n', '<ul>\n<li class="task-item"><span class="task-box" role="checkbox" aria-checked="false" data-task-line="0"></span></li>\n</ul>\n'],
    ['[ ] not in a list\n', '<p>[ ] not in a list</p>\n'],
    ['- [y] other\n', '<ul>\n<li>[y] other</li>\n</ul>\n'],
    ['- `[ ]` code\n', '<ul>\n<li><code>[ ]</code> code</li>\n</ul>\n'],
  ];
  for (const [src, html] of cases) assert.equal(md.render(src), html, src);
});
