import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  answerStep, chatPayload, composeProposal, conversationTitle, decodeMessages, encodeMessages, startAnswer, UNREADABLE,
} from '../../../frontend/src/panels/ai/model.js';

test('a result becomes the note text: summary under the first heading, the rest replace it, line breaks kept', () => {
  const cases = [
    ['summarize', '# 周报\n\n本周完成。\n', '- 要点\n', '# 周报\n\n## 摘要\n\n- 要点\n\n本周完成。\n'],
    ['summarize', '# 周报\n正文\n', '- 要点', '# 周报\n\n## 摘要\n\n- 要点\n\n正文\n'],
    ['summarize', '没有标题\n', '- 要点', '## 摘要\n\n- 要点\n\n没有标题\n'],
    ['summarize', '#标签 不是标题\n', '- 要点', '## 摘要\n\n- 要点\n\n#标签 不是标题\n'],
    ['summarize', '# CRLF\r\n\r\nline\r\n', '- a\n- b', '# CRLF\r\n\r\n## 摘要\r\n\r\n- a\r\n- b\r\n\r\nline\r\n'],
    ['improve', '原文\n', '改写后', '改写后\n'],
    ['improve', '原文', '改写后', '改写后'],
    ['translate', 'a\r\nb\r\n', 'x\ny', 'x\r\ny\r\n'],
    ['organize', '# 会议\n', '## AI 整理：会议纪要\n\n### 决策', '## AI 整理：会议纪要\n\n### 决策\n'],
  ];
  for (const [action, base, result, want] of cases) {
    assert.equal(composeProposal(action, base, result), want, `${action} of ${JSON.stringify(base)}`);
  }
});

test('a streamed answer grows with chunks and ignores everything after it ended or was stopped', () => {
  const run = (events) => events.reduce(answerStep, startAnswer());
  const chunk = (text) => ({ type: 'chunk', text });
  const cases = [
    [[chunk('A'), chunk('B'), { type: 'done', text: 'AB' }], { text: 'AB', status: 'done', error: '' }],
    [[chunk('A'), { type: 'stop' }, chunk('B'), { type: 'done', text: 'AB' }], { text: 'A', status: 'stopped', error: '' }],
    [[chunk('A'), { type: 'stop' }, { type: 'error', text: 'x' }], { text: 'A', status: 'stopped', error: '' }],
    [[chunk('A'), { type: 'error', text: 'AI无响应内容' }, chunk('B')], { text: 'A', status: 'error', error: 'AI无响应内容' }],
    [[{ type: 'done', text: 'whole' }, { type: 'done', text: 'again' }], { text: 'whole', status: 'done', error: '' }],
  ];
  for (const [events, want] of cases) assert.deepEqual(run(events), want);
  const stopped = answerStep(startAnswer(), { type: 'stop' });
  assert.equal(answerStep(stopped, chunk('late')), stopped, 'the same state: nothing to draw');
});

test('conversations: stored form round-trips, damaged text is refused, titles and the payload', () => {
  const msgs = [{ role: 'user', content: '你好' }, { role: 'assistant', content: '半截', stopped: true }];
  assert.deepEqual(decodeMessages(encodeMessages(msgs)), msgs);
  for (const bad of ['', 'not json', '{}', '[{"role":"user"}]', '[null]', '[{"role":1,"content":"x"}]']) {
    assert.throws(() => decodeMessages(bad), (e) => e === UNREADABLE, bad);
  }
  assert.equal(conversationTitle([{ role: 'assistant', content: 'x' }]), '新对话');
  assert.equal(conversationTitle([{ role: 'user', content: '  多行\n问题  ' }]), '多行 问题');
  assert.equal(conversationTitle([{ role: 'user', content: '一二三四五六' }], 4), '一二三四…');
  assert.deepEqual(chatPayload([{ role: 'user', content: 'q' }, { role: 'assistant', content: '', stopped: true },
    { role: 'assistant', content: 'a', stopped: true }, { role: 'system', content: 's' }]),
  [{ role: 'user', content: 'q' }, { role: 'assistant', content: 'a' }]);
});
