import { test } from 'node:test';
import assert from 'node:assert/strict';
import { bytesText, inboxNote, serverAddress, spanText } from '../../../frontend/src/panels/wechat/model.js';

test('a pulled item becomes a note: title, folder, header lines and linked attachments', () => {
  const item = { id: 'i', url: 'https://mp.example.com/s/a', title: ' 潮汐/月亮 ', description: '为什么', content: null, targetFolder: '/收藏/海洋/',
    tags: ['海洋', '科普'], attachments: [], receivedAt: '2026-12-15T08:30:00Z' };
  const saved = [{ fileName: '潮位[1].png', contentType: 'image/png', rel: 'assets/潮汐-1/潮位 1.png' }, { fileName: '表.pdf', contentType: 'application/pdf', rel: 'assets/x/表.pdf' }];
  const n = inboxNote(item, saved);
  assert.equal(n.title, '潮汐_月亮');
  assert.equal(n.folder, '收藏/海洋');
  assert.ok(n.content.startsWith('# 潮汐/月亮\n\n> 来源: https://mp.example.com/s/a\n> 收到时间: 2026-12-15T08:30:00Z\n> 标签: #海洋 #科普\n'), n.content);
  assert.ok(n.content.includes('![潮位1.png](assets/%E6%BD%AE%E6%B1%90-1/%E6%BD%AE%E4%BD%8D%201.png)'), n.content);
  assert.ok(n.content.includes('[表.pdf](assets/x/%E8%A1%A8.pdf)') && !n.content.includes('![表.pdf]'), n.content);
  const bare = inboxNote({ id: 'j', url: 'https://x.example/p', receivedAt: '', tags: [], attachments: [] });
  assert.deepEqual([bare.title, bare.folder], ['https___x.example_p', '微信收集']);
  assert.ok(!bare.content.includes('收到时间') && !bare.content.includes('标签'), bare.content);
});

test('addresses, spans and sizes as the panel shows them', () => {
  for (const [typed, want] of [[' https://c.example.com/inbox/ ', 'https://c.example.com/inbox'], ['http://c.example.com', ''], ['c.example.com', ''], ['', '']]) {
    assert.equal(serverAddress(typed), want, typed);
  }
  assert.equal(spanText(null, null), '没有可识别的消息时间');
  assert.equal(spanText('2024-03-05 09:00', '2024-03-05 09:00'), '2024-03-05 09:00');
  assert.equal(spanText('2024-03-05 09:00', '2024-03-06 01:39'), '2024-03-05 09:00 至 2024-03-06 01:39');
  for (const [n, want] of [[0, '0 B'], [2867, '2.8 KB'], [5 * 1024 * 1024, '5.0 MB'], [-1, ''], [NaN, '']]) assert.equal(bytesText(n), want, String(n));
});
