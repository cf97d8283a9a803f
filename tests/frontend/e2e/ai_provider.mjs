// A stand-in OpenAI-compatible provider on 127.0.0.1 for the AI scenarios:
// chat completions with and without server-sent events, and embeddings. It
// answers 401 to any key but its own; a streamed question that asks for a
// slow answer gets 30 fragments 200 ms apart, one that asks for an error a
// 503, any other a short answer whose connection stays open after [DONE].
// Knowledge answers cite source [1]; a link review accepts every candidate
// with the first words of both texts as evidence; embeddings take 60 ms.
import http from 'node:http';

export const PROVIDER_KEY = 'sk-e2e-4f1c9a';
export const SUMMARY = '- 第一要点：前端界面\n- 第二要点：保存队列';
export const SLOW_FRAGMENTS = 30;
export const BRIEFING = '昨天完成了**周报**，今天聚焦发布。';
export const KB_ANSWER = '## 结论\n\n发布流程先冻结代码再灰度上线 [1]。\n\n## 依据\n\n- [1] 发布清单\n\n## 仍需确认\n\n- 回滚预案';

// The first words of a text, trimmed, as evidence that occurs in it verbatim.
const evidence = (text) => [...text].slice(0, 24).join('').trim();

export async function startProvider() {
  const requests = [];
  const open = new Set();
  const slow = { sent: 0, finished: false, dropped: false }; // dropped: the client ended the transfer
  const embedded = { requests: 0, inputs: 0 };
  const faults = { reviews: false, reviewDelay: 0 }; // set by a scenario: link reviews answer 503, or late
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let body = {};
      try { body = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}'); } catch {}
      requests.push({ url: req.url, auth: req.headers.authorization, body });
      const json = (status, value) => { res.writeHead(status, { 'content-type': 'application/json' }); res.end(typeof value === 'string' ? value : JSON.stringify(value)); };
      if (req.method !== 'POST') return json(405, { error: 'method' });
      if (req.headers.authorization !== `Bearer ${PROVIDER_KEY}`) return json(401, { error: { message: 'Incorrect API key provided' } });
      if (req.url === '/v1/embeddings') {
        const input = Array.isArray(body.input) ? body.input : [];
        embedded.requests += 1;
        embedded.inputs += input.length;
        setTimeout(() => json(200, { data: input.map((t, index) => ({ index, embedding: vectorOf(String(t)) })) }), 60);
        return;
      }
      if (req.url !== '/v1/chat/completions') return json(404, { error: 'not found' });
      const last = [...(body.messages ?? [])].reverse().find((m) => m.role === 'user')?.content ?? '';
      const system = body.messages?.[0]?.role === 'system' ? body.messages[0].content : '';
      if (!body.stream && system.startsWith('你是笔记关联审阅员')) {
        if (faults.reviews) {
          res.writeHead(503, { 'content-type': 'text/plain' });
          return res.end('provider overloaded');
        }
        const items = JSON.parse(last);
        const links = items.map((it) => ({ id: it.id, relation: '补充', reason: '两篇笔记讨论同一件事',
          source_evidence: evidence(it.source_text), target_evidence: evidence(it.target_text) }));
        const reply = () => json(200, { choices: [{ message: { role: 'assistant', content: JSON.stringify({ links }) } }] });
        if (faults.reviewDelay) setTimeout(reply, faults.reviewDelay);
        else reply();
        return;
      }
      if (!body.stream && system.startsWith('你是一个严谨的个人知识库问答助手')) {
        return json(200, { choices: [{ message: { role: 'assistant', content: KB_ANSWER } }] });
      }
      if (!body.stream && system.startsWith('从笔记中找到与查询最相关的一篇')) {
        return json(200, { choices: [{ message: { role: 'assistant', content: '发布清单' } }] });
      }
      if (!body.stream && last.includes('晨间摘要')) {
        return json(200, { choices: [{ message: { role: 'assistant', content: BRIEFING } }] });
      }
      if (!body.stream) {
        const reply = last.includes('请为以下文本生成简洁的摘要') ? SUMMARY : last === 'Say OK' ? 'OK' : '好的';
        return json(200, { choices: [{ message: { role: 'assistant', content: reply } }] });
      }
      if (last.includes('出错')) {
        res.writeHead(503, { 'content-type': 'text/plain' });
        return res.end('provider overloaded');
      }
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
      const event = (text) => res.write(`data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`);
      if (last.includes('慢')) {
        slow.sent = 0;
        slow.finished = false;
        slow.dropped = false;
        const timer = setInterval(() => {
          if (slow.sent === SLOW_FRAGMENTS) {
            clearInterval(timer);
            res.end('data: [DONE]\n\n');
            slow.finished = true;
            return;
          }
          event(`片段${++slow.sent} `);
        }, 200);
        res.on('close', () => {
          clearInterval(timer);
          if (!slow.finished) slow.dropped = true;
        });
        return;
      }
      for (const f of ['**你好**', '，这是', '流式回答。']) event(f);
      res.write('data: [DONE]\n\n');
      open.add(res); // the connection stays open: the answer must end at [DONE]
      res.on('close', () => open.delete(res));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    slow,
    embedded,
    faults,
    stop: () => {
      for (const r of open) r.destroy();
      server.closeAllConnections?.();
      server.close();
    },
  };
}

function vectorOf(text) {
  const v = new Array(8).fill(0);
  for (const ch of text) v[ch.codePointAt(0) % 8] += 1;
  const n = Math.hypot(...v) || 1;
  return v.map((x) => x / n);
}
