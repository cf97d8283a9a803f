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
