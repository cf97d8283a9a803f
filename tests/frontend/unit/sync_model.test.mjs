import { test } from 'node:test';
import assert from 'node:assert/strict';
import { diffMemo, glanceOf, lineDiff, logPage, parseSettings, roundFailed, sameRowsOr, serializeSettings, webdavCalls, webdavUrlProblem }
  from '../../../frontend/src/panels/sync/model.js';

test('stored sync settings fall back field by field and never keep a secret', () => {
  const cases = [
    [null, { target: 'webdav', url: '', watch: false, interval: 0 }],
    ['not json', { target: 'webdav', url: '', watch: false, interval: 0 }],
    ['[1,2]', { target: 'webdav', url: '', watch: false, interval: 0 }],
    ['{"target":"ftp","interval":-5,"watch":"yes"}', { target: 'webdav', url: '', watch: false, interval: 0 }],
    ['{"target":"baidu","interval":1.5,"watch":true,"webdav":{"url":7}}', { target: 'baidu', url: '', watch: true, interval: 0 }],
    ['{"target":"onedrive","interval":300,"webdav":{"url":"http://h/dav"}}', { target: 'onedrive', url: 'http://h/dav', watch: false, interval: 300 }],
  ];
  for (const [raw, want] of cases) {
    const s = parseSettings(raw);
    assert.deepEqual({ target: s.target, url: s.webdav.url, watch: s.watch, interval: s.interval }, want, String(raw));
  }
  const written = serializeSettings({ ...parseSettings(null), password: 'hunter2', webdav: { url: 'u', user: 'me', password: 'pw' },
    onedrive: { cloud: 'cn', access_token: 'tok' } });
  assert.ok(!/hunter2|pw|tok/.test(written), written);
  assert.equal(parseSettings(written).onedrive.cloud, 'cn');
  assert.equal(parseSettings(written).onedrive.rootMode, 'appFolder');
});

test('WebDAV addresses are checked before anything is sent', () => {
  const cases = [
    ['', '请填写 WebDAV 地址'],
    ['   ', '请填写 WebDAV 地址'],
    ['dav.example.com', '地址格式不正确，应以 http:// 或 https:// 开头'],
    ['ftp://dav.example.com/', '地址格式不正确，应以 http:// 或 https:// 开头'],
    [' http://127.0.0.1:8080/dav/ ', ''],
    ['https://user:pw@dav.example.com', ''],
  ];
  for (const [url, want] of cases) assert.equal(webdavUrlProblem(url), want, url);
});

test('WebDAV credentials only in the address take the short command names', () => {
  const at = (url, user) => ({ ...parseSettings(null), webdav: { url, user } });
  const cases = [
    [at('http://u:p@h/dav', ''), '', 'full_sync', 'start_file_watch'],
    [at('http://h/dav', 'me'), '', 'full_sync_webdav', 'start_file_watch_webdav'],
    [at('http://h/dav', ''), 'pw', 'full_sync_webdav', 'start_file_watch_webdav'],
  ];
  for (const [settings, password, round, watch] of cases) {
    const c = webdavCalls(settings, '/notes', password);
    assert.equal(c.round[0], round);
    assert.equal(c.watch[0], watch);
    assert.deepEqual(c.health, ['sync_health_check_webdav', { remoteUrl: settings.webdav.url, username: settings.webdav.user, password }]);
    assert.ok(!('password' in c.status[1]), 'the status takes no password');
  }
  assert.deepEqual(webdavCalls(at('http://h/dav', 'me'), '/n', 'pw').round[1], { localPath: '/n', remoteUrl: 'http://h/dav', username: 'me', password: 'pw' });
});

test('line diff keeps common lines in order and marks each side', () => {
  const show = (d) => d.map((l) => l.op + l.text).join('|');
  const cases = [
    ['a\nb\nc', 'a\nb\nc', ' a| b| c'],
    ['a\nb\nc', 'a\nX\nc', ' a|-b|+X| c'],
    ['', 'new', '-|+new'],
    ['# T\nmine\nend', '# T\ntheirs\nmore\nend', ' # T|-mine|+theirs|+more| end'],
    ['x\ny', 'y\nx', '-x| y|+x'],
  ];
  for (const [a, b, want] of cases) assert.equal(show(lineDiff(a, b)), want, JSON.stringify([a, b]));
  const long = lineDiff('a\nb', 'c\nd', 1);
  assert.equal(show(long), '-a|-b|+c|+d');
});

test('the sidebar glance and the failed-round test', () => {
  const ok = { uploaded: 1, downloaded: 0, conflicts: 0, skipped: 0, deleted_remote: 0, errors: [] };
  const refused = { uploaded: 0, downloaded: 0, conflicts: 0, skipped: 0, deleted_remote: 0, errors: ['已有同步任务正在运行，请稍后重试'] };
  const cases = [
    [{ running: true, lastResult: refused }, '同步中'],
    [{ lastResult: refused, status: { pending_conflicts: 2 } }, '出错'],
    [{ lastResult: ok, status: { pending_conflicts: 2, legacy_conflicts: 1 } }, '3 冲突'],
    [{ lastResult: ok, watching: true }, '自动'],
    [{ lastResult: ok }, undefined],
  ];
  for (const [input, want] of cases) assert.equal(glanceOf(input)?.text, want, JSON.stringify(input));
  assert.equal(roundFailed(refused), true);
  assert.equal(roundFailed({ ...refused, uploaded: 3 }), false);
  assert.equal(roundFailed(ok), false);
});

test('conflict diffs are kept by id until a side changes, and the oldest goes first', () => {
  const made = [];
  const memo = diffMemo(2, (a, b) => { made.push(`${a}>${b}`); return lineDiff(a, b); });
  const first = memo(1, 'a', 'b');
  assert.equal(memo(1, 'a', 'b'), first, 'the same texts again: the same diff');
  assert.equal(memo(1, ['a'].join(''), 'b'), first, 'equal texts from a new listing');
  assert.notEqual(memo(1, 'a', 'c'), first, 'a changed side is diffed again');
  memo(2, 'x', 'y');
  memo(3, 'p', 'q');
  memo(1, 'a', 'c'); // 1 was dropped when 3 came in
  memo(3, 'p', 'q');
  assert.deepEqual(made, ['a>b', 'a>c', 'x>y', 'p>q', 'a>c']);
});

test('the log list shows a page at a time and counts the rest', () => {
  const rows = Array.from({ length: 120 }, (_, i) => i);
  const cases = [[50, 50, 70], [100, 100, 20], [150, 120, 0], [0, 0, 120]];
  for (const [shown, visible, rest] of cases) {
    const p = logPage(rows, shown);
    assert.deepEqual([p.visible.length, p.rest], [visible, rest], String(shown));
  }
  assert.deepEqual(logPage([], 50), { visible: [], rest: 0 });
});

test('a fresh list equal row by row keeps the rows last read; any difference takes the fresh rows', () => {
  const last = [{ id: 1, file_path: 'a.md', local_content: 'x', remote_content: null }, { id: 2, file_path: 'b.md', local_content: 'y', remote_content: 'z' }];
  const copy = () => last.map((r) => ({ ...r }));
  const changed = (i, patch) => copy().map((r, k) => (k === i ? { ...r, ...patch } : r));
  const cases = [
    ['same rows', copy(), true],
    ['one field differs', changed(1, { remote_content: 'z2' }), false],
    ['null against empty text', changed(0, { remote_content: '' }), false],
    ['a field more', changed(0, { extra: 1 }), false],
    ['a row fewer', copy().slice(0, 1), false],
    ['same rows in another order', copy().reverse(), false],
    ['empty against rows', [], false],
  ];
  for (const [name, fresh, keeps] of cases) assert.equal(sameRowsOr(last, fresh), keeps ? last : fresh, name);
  const fresh = copy();
  assert.equal(sameRowsOr(null, fresh), fresh, 'nothing read before');
});
