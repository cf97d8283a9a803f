// AI scenarios of the knowledge base, the reports and the link review, each
// in its own window and library against the stand-in provider (ai.mjs runs them).
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { KB_ANSWER, PROVIDER_KEY } from './ai_provider.mjs';

// Helpers of one window: clicks, texts, fields and the panel's tabs.
function tools(h, d) {
  const { page, until } = h;
  const click = (css) => until(`a click on ${css}`, () => page(d, 'const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false; b.click(); return true;', css));
  const text = (css) => page(d, 'return document.querySelector(arguments[0])?.textContent ?? null;', css);
  const field = async (css, value) => {
    await until(`the field ${css}`, () => page(d, 'const e = document.querySelector(arguments[0]); if (!e) return false; e.focus(); e.select?.(); return true;', css));
    await d.type(await d.find(css), '\ue009a\ue009' + value);
  };
  const tab = async (name) => {
    await click('[data-view="panel:ai"]');
    await click(`[data-ai-tab=${name}]`);
    await until(`the ${name} tab`, () => page(d, 'return !!document.querySelector(`[data-ai-card=${arguments[0]}]`);', name));
  };
  // Address, model and key through the settings tab.
  const configure = async (peer) => {
    await tab('settings');
    await field('[data-ai-base-url]', `${peer.url}/v1`);
    await field('[data-ai-model]', 'e2e-model');
    await click('[data-action=ai-save-endpoint]');
    await field('[data-ai-key-input]', PROVIDER_KEY);
    await click('[data-action=ai-save-key]');
    await until('the key saved', () => text('[data-ai-key=set]'));
  };
  return { click, text, field, tab, configure };
}

const KB_NOTES = 200;
const TOPICS = ['晨跑', '读书', '烹饪', '摄影', '园艺', '旅行', '编程', '音乐', '绘画', '理财'];

// ---- knowledge base: build the index with progress, answer with cited notes, search, ask the chosen ----
const knowledge = {
  notes(notes) {
    for (let i = 1; i <= KB_NOTES - 2; i++) {
      const topic = TOPICS[i % TOPICS.length];
      fs.writeFileSync(path.join(notes, `笔记${String(i).padStart(3, '0')}.md`),
        `# 笔记${i}\n\n今天的${topic}记录，第 ${i} 次。${topic}让人放松。\n`);
    }
    fs.writeFileSync(path.join(notes, '发布清单.md'), '# 发布清单\n\n发布流程：先冻结代码，再灰度上线，最后全量发布。\n');
    fs.writeFileSync(path.join(notes, '回滚预案.md'), '# 回滚预案\n\n发布失败时按发布流程倒序回滚，并通知值班同事。\n');
    return KB_NOTES;
  },
  async run(h, d, peer) {
    const { page, until, shot } = h;
    const { click, text, field, tab, configure } = tools(h, d);
    await configure(peer);
    await tab('knowledge');

    // The build shows that it runs, then what it did; the provider saw every chunk in batches of 20.
    await click('[data-action=ai-kb-build]');
    await until('the build running', () => page(d, 'return document.querySelector("[data-ai-card=kb-index] [role=status]")?.textContent.includes("正在生成笔记向量");'), 5000);
    const built = await until('the build summary', () => text('[data-ai-kb-built]'), 60000);
    assert.equal(built, `向量索引已更新：共 ${KB_NOTES} 篇笔记，更新 ${KB_NOTES} 篇，写入 ${peer.embedded.inputs} 个片段。`);
    assert.ok(peer.embedded.inputs >= KB_NOTES);
    assert.equal(peer.embedded.requests, Math.ceil(peer.embedded.inputs / 20));
    await click('[data-action=ai-kb-build]');
    await until('the index up to date', () => page(d, 'return document.querySelector("[data-ai-kb-built]")?.textContent.includes("已是最新");'), 30000);

    // An answer from the library with its sources; the cited note opens.
    await field('[data-ai-kb-query]', '发布流程是怎样的');
    await click('[data-action=ai-kb-answer]');
    await until('the answer', () => page(d, 'return document.querySelector("[data-ai-answer-text]")?.textContent.includes("先冻结代码再灰度上线");'), 20000);
    const asked = peer.requests.at(-1).body.messages;
    assert.ok(asked[1].content.includes('用户问题：发布流程是怎样的') && asked[1].content.includes('[1] 标题：发布清单'));
    assert.equal(await text('[data-ai-cite="1"]'), '[1] 发布清单');
    assert.ok(KB_ANSWER.includes('[1]'));
    await shot(d, 'ai-knowledge-answer.png');
    await click('[data-ai-cite="1"]');
    await until('the cited note open', () => page(d, `return document.querySelector('.note-heading h1')?.title?.endsWith('/发布清单.md') && !!document.querySelector('.cm-content[contenteditable="true"]');`), 10000);

    // Mixed search with the query's vector; two hits chosen and asked about.
    await tab('knowledge');
    await field('[data-ai-kb-query]', '发布流程');
    await click('[data-ai-kb-mode=vector]');
    const before = peer.embedded.requests;
    await click('[data-action=ai-kb-search]');
    await until('the hits', () => page(d, 'return document.querySelectorAll("[data-ai-hit]").length >= 2;'), 20000);
    assert.equal(peer.embedded.requests, before + 1, 'the query was embedded');
    const titles = await page(d, 'return [...document.querySelectorAll("[data-ai-open-hit]")].map((b) => b.textContent);');
    assert.deepEqual(titles.slice(0, 2).sort(), ['发布清单', '回滚预案']);
    await page(d, 'document.querySelectorAll("[data-ai-choose]")[0].click(); document.querySelectorAll("[data-ai-choose]")[1].click(); return true;');
    const sent = peer.requests.length;
    await click('[data-action=ai-kb-ask-chosen]');
    await until('the question sent', () => peer.requests.length > sent);
    await until('the answer over the chosen', () => page(d, 'const box = document.querySelector("[data-ai-kb-answer]"); return box && !document.querySelector("[data-ai-card=kb-ask] [role=status]") && box.querySelectorAll("[data-ai-cite]").length === 2;'), 20000);
    const chosenAsk = peer.requests.at(-1).body.messages.at(-1).content;
    assert.ok(chosenAsk.includes('发布清单') && chosenAsk.includes('回滚预案') && !chosenAsk.includes('笔记001'));

    // The model's pick opens as a note; the health check reports the library.
    await click('[data-action=ai-kb-pick]');
    await until('the pick', () => page(d, 'return document.querySelector("[data-ai-kb-picked] .ai-note-link")?.textContent === "发布清单";'), 20000);
    await click('[data-action=ai-kb-health]');
    await until('the health score', () => text('[data-ai-health-score]'), 20000);
    await shot(d, 'ai-knowledge-search.png');
  },
};

export const SCENARIOS = { 'ai-knowledge': knowledge };
