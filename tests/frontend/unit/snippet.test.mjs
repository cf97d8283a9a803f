import { test } from 'node:test';
import assert from 'node:assert/strict';
import { splitSnippet } from '../../../frontend/src/markdown/snippet.js';

test('snippets split on the markers into text runs; markup in the note stays text', () => {
  const cases = [
    ['plain', [{ text: 'plain', mark: false }]],
    ['a <mark>hit</mark> b', [{ text: 'a ', mark: false }, { text: 'hit', mark: true }, { text: ' b', mark: false }]],
    ['<mark>x</mark><mark>y</mark>', [{ text: 'xy', mark: true }]],
    ['<img src=x onerror=alert(1)> <mark>词</mark>', [{ text: '<img src=x onerror=alert(1)> ', mark: false }, { text: '词', mark: true }]],
    ['open <mark>never closed', [{ text: 'open ', mark: false }, { text: 'never closed', mark: true }]],
    ['stray </mark> close', [{ text: 'stray </mark> close', mark: false }]],
    ['', []],
    [null, []],
  ];
  for (const [snippet, runs] of cases) assert.deepEqual(splitSnippet(snippet), runs, String(snippet));
});

test('a snippet without markers has the query words marked, case ignored', () => {
  const cases = [
    ['今天学习了中文分词', '中文', [{ text: '今天学习了', mark: false }, { text: '中文', mark: true }, { text: '分词', mark: false }]],
    ['项目计划与项目总结', '项目', [{ text: '项目', mark: true }, { text: '计划与', mark: false }, { text: '项目', mark: true }, { text: '总结', mark: false }]],
    ['Quillora 墨舟 笔记', 'quillora 笔记', [{ text: 'Quillora', mark: true }, { text: ' 墨舟 ', mark: false }, { text: '笔记', mark: true }]],
    ['读书笔记', '笔 笔记', [{ text: '读书', mark: false }, { text: '笔记', mark: true }]],
    ['无关内容', '中文', [{ text: '无关内容', mark: false }]],
    ['a <mark>hit</mark>', 'a', [{ text: 'a ', mark: false }, { text: 'hit', mark: true }]],
    ['text', '   ', [{ text: 'text', mark: false }]],
  ];
  for (const [snippet, query, runs] of cases) assert.deepEqual(splitSnippet(snippet, query), runs, `${snippet} / ${query}`);
});
