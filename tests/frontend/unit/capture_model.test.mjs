import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clipTime, dailyNote, filterClips, parseTags, planActions, sourceHost } from '../../../frontend/src/panels/capture/model.js';

test('a drained queue becomes one plan: clips in order, one refresh, the last note opened', () => {
  const cases = [
    [[], { refresh: false, open: null, clips: 0, search: null, daily: false, handed: 0 }],
    ['not a list', { refresh: false, open: null, clips: 0, search: null, daily: false, handed: 0 }],
    [[7, null, 'x', { path: '/n/a.md' }, { action: 'fly' }], { refresh: false, open: null, clips: 0, search: null, daily: false, handed: 0 }],
    [[{ action: 'refresh', path: '/n/c.md', title: 'C' }, { action: 'refresh', path: null }], { refresh: true, open: null, clips: 0, search: null, daily: false, handed: 1 }],
    [[{ action: 'open', path: '/n/a.md', title: 'A' }, { action: 'open', path: '/n/b.md', title: null }],
      { refresh: true, open: { path: '/n/b.md', title: null }, clips: 0, search: null, daily: false, handed: 2 }],
    [[{ action: 'open', path: '' }], { refresh: false, open: null, clips: 0, search: null, daily: false, handed: 0 }],
    [[{ action: 'clip', query: 'https://a.example/1', title: 'T', content: 'sel' }, { action: 'clip', query: null }, { action: 'clip', query: 'https://a.example/2' }],
      { refresh: false, open: null, clips: 2, search: null, daily: false, handed: 0 }],
    [[{ action: 'search', query: '周报' }, { action: 'search', query: null }], { refresh: false, open: null, clips: 0, search: '', daily: false, handed: 0 }],
    [[{ action: 'daily', path: null }], { refresh: false, open: null, clips: 0, search: null, daily: true, handed: 0 }],
  ];
  for (const [values, want] of cases) {
    const p = planActions(values);
    assert.deepEqual({ ...p, clips: p.clips.length, handed: p.handed.length }, want, JSON.stringify(values));
  }
  const clip = planActions([{ action: 'clip', query: 'https://a.example/1', title: 'T', content: 'sel' }]).clips[0];
  assert.deepEqual(clip, { url: 'https://a.example/1', title: 'T', selectedText: 'sel' });
});

test('clip fields as shown: host, time, tags, filter, daily note', () => {
  for (const [url, host] of [['https://www.example.com/a?b', 'www.example.com'], ['http://127.0.0.1:8080/x', '127.0.0.1:8080'], ['', ''], ['not a url', '']]) {
    assert.equal(sourceHost(url), host, url);
  }
  for (const [text, shown] of [['2024-05-06T07:08:09+08:00', '2024-05-06 07:08'], ['2024-05-06 07:08:09', '2024-05-06 07:08'], ['昨天', '昨天'], [undefined, '']]) {
    assert.equal(clipTime(text), shown, String(text));
  }
  assert.deepEqual(parseTags(' 阅读, 技术，阅读  web '), ['阅读', '技术', 'web']);
  assert.deepEqual(parseTags(''), []);
  const clips = [{ title: 'Rust 入门', sourceUrl: 'https://a.example/x' }, { title: '周报', sourceUrl: '', siteName: 'Example 站' }];
  assert.equal(filterClips(clips, '  ').length, 2);
  assert.deepEqual(filterClips(clips, 'RUST').map((c) => c.title), ['Rust 入门']);
  assert.deepEqual(filterClips(clips, 'example').map((c) => c.title), ['Rust 入门', '周报']);
  assert.deepEqual(dailyNote(new Date(2026, 0, 5)), { folder: 'Daily/2026/01', title: '2026-01-05', content: '# 2026-01-05\n\n' });
});
