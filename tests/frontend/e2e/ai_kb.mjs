// AI scenarios of the knowledge base, the reports and the link review, each
// in its own window and library against the stand-in provider (ai.mjs runs them).
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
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
  const darkShot = async (file) => {
    await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); return true;');
    await h.shot(d, file);
    await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');
  };
  return { click, text, field, tab, configure, darkShot };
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
    // Without a key for the default service the build says so and sends nothing.
    await tab('knowledge');
    await click('[data-action=ai-kb-build]');
    assert.equal(await until('the missing key', () => text('[data-ai-error=kb-build]')), '请先在设置中配置 API Key');
    assert.equal(peer.requests.length, 0);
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

    // Mixed search with the query's vector; two hits chosen and asked about. The last build still shows.
    await tab('knowledge');
    assert.ok((await text('[data-ai-kb-built]')).includes('已是最新'));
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

    // Writing from sources: a draft with the notes it rests on.
    await field('[data-ai-write-topic]', '发布流程');
    await click('[data-action=ai-kb-write]');
    assert.equal(await until('the draft', () => text('[data-ai-draft] h4'), 20000), '来源写作：发布流程');
    assert.ok(await page(d, 'return [...document.querySelectorAll("[data-ai-draft] .ai-note-link")].some((b) => b.textContent.endsWith("发布清单"));'));
    await page(d, 'document.querySelector("[data-ai-card=kb-health]").scrollIntoView(); return true;');
    await shot(d, 'ai-knowledge-health.png');
  },
};

// ---- link review: options, a job stepped to its end through a budget stop, ignore, apply 5, undo ----
const PAIRS = 6;
const pairNote = (k, side) => `pair${k}-${side}.md`;
const sha = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const links = {
  notes(notes) {
    // Each pair shares its own words and nothing with the other pairs.
    for (let k = 1; k <= PAIRS; k++) {
      for (const side of ['a', 'b']) {
        fs.writeFileSync(path.join(notes, pairNote(k, side)),
          `# pair${k}-${side}\n\nkiwi${k} mango${k} papaya${k} lemon${k}${side} lime${k}${side} peach${k}${side} plum${k}${side}\n`);
      }
    }
    return PAIRS * 2;
  },
  async run(h, d, peer, notes) {
    const { page, until, shot } = h;
    const { click, text, field, tab, configure, darkShot } = tools(h, d);
    const { sleep } = h;
    const all = Array.from({ length: PAIRS }, (_, i) => ['a', 'b'].map((side) => path.join(notes, pairNote(i + 1, side)))).flat();
    const before = new Map(all.map((f) => [f, sha(f)]));
    await configure(peer);
    await tab('links');

    // A budget of 3 requests stops the job; 10 more let it run to its end.
    await click('[data-ai-card=link-options] summary');
    await field('[data-ai-link-limit]', '3');
    await click('[data-action=ai-link-save-options]');
    await until('the options saved', () => page(d, 'return document.querySelector("[data-ai-card=link-options] summary")?.textContent.includes("上限 3 次");'));
    await click('[data-action=ai-link-start]');
    await until('the job out of budget', () => page(d, 'return !!document.querySelector("[data-ai-job=budget]");'), 30000);
    assert.ok((await text('[data-ai-job-progress]')).endsWith('请求 3 / 3 · 建议 3 条'));
    await field('.ai-job .ai-num', '10');
    await click('[data-action=ai-link-resume]');
    await until('the job done', () => page(d, 'return !!document.querySelector("[data-ai-job=done]");'), 30000);
    assert.equal(await text('[data-ai-job-progress]'), `已审阅 ${PAIRS * 2} / ${PAIRS * 2} 篇 · 请求 ${PAIRS} / 13 · 建议 ${PAIRS} 条`);
    const reviews = peer.requests.filter((r) => r.body.messages?.[0]?.content.startsWith('你是笔记关联审阅员'));
    assert.equal(reviews.length, PAIRS);
    await until('the suggestions listed', () => page(d, 'return document.querySelectorAll("[data-ai-link]").length === arguments[0];', PAIRS));
    await shot(d, 'ai-link-preview.png');
    await darkShot('ai-link-preview-dark.png');

    // One pair ignored: it leaves the list and shows in the ignored pairs.
    await page(d, 'document.querySelector(`[data-ai-link-source$="/${arguments[0]}"] [data-action=ai-link-ignore]`).click(); return true;', pairNote(PAIRS, 'a'));
    await until('the pair ignored', () => page(d, 'return document.querySelectorAll("[data-ai-link]").length === arguments[0] && document.querySelectorAll("[data-ai-ignored]").length === 1;', PAIRS - 1));

    // Five links applied: five notes gain their related-notes section; the batch undone gives back every byte.
    await click('[data-action=ai-link-apply]');
    await until('the applied links', () => text('[data-ai-link-result=apply] [role=status]'), 20000);
    assert.ok((await text('[data-ai-link-result=apply] [role=status]')).startsWith('已写入 5 条关联，改动 5 篇笔记。'));
    for (let k = 1; k < PAIRS; k++) {
      assert.ok(fs.readFileSync(path.join(notes, pairNote(k, 'a')), 'utf8').includes(`[[pair${k}-b]]`), `link in pair ${k}`);
    }
    assert.equal(all.filter((f) => sha(f) !== before.get(f)).length, 5);
    await click('[data-action=ai-link-undo]');
    await until('the undo', () => text('[data-ai-link-result=undo] [role=status]'), 20000);
    assert.ok((await text('[data-ai-link-result=undo] [role=status]')).startsWith('已撤销：5 篇笔记恢复原样。'));
    for (const f of all) assert.equal(sha(f), before.get(f), `${path.basename(f)} as before`);
    await until('the batch in the history', () => page(d, 'return document.querySelector("[data-ai-batch]")?.textContent.includes("已全部撤销");'));

    // The ignored pair restored; a quick preview suggests links again without a job.
    await click('[data-action=ai-link-unignore]');
    await until('no ignored pair', () => page(d, 'return document.querySelectorAll("[data-ai-ignored]").length === 0;'));
    await click('[data-action=ai-link-preview]');
    await until('the preview', () => text('[data-ai-preview-page]'), 20000);
    assert.ok((await text('[data-ai-preview-page]')).startsWith(`预览了 ${PAIRS * 2} / ${PAIRS * 2} 篇笔记。`));
    assert.equal(await page(d, 'return document.querySelectorAll("[data-ai-link]").length;'), PAIRS);

    // A paused job sends no further review; finished, it is done.
    const isReview = (r) => r.body.messages?.[0]?.content.startsWith('你是笔记关联审阅员');
    peer.faults.reviewDelay = 700;
    const sentBefore = peer.requests.filter(isReview).length;
    await click('[data-action=ai-link-start]');
    await until('a review under way', () => peer.requests.filter(isReview).length > sentBefore, 20000);
    await click('[data-action=ai-link-pause]');
    await until('the job paused', () => page(d, 'return !!document.querySelector("[data-ai-job=paused]") && !document.querySelector("[data-ai-card=link-run] .ai-job [role=status]");'), 20000);
    const sentPaused = peer.requests.filter(isReview).length;
    await sleep(1500);
    assert.equal(peer.requests.filter(isReview).length, sentPaused, 'no review after the pause');
    await click('[data-action=ai-link-finish]');
    await until('the paused job finished', () => page(d, 'return !!document.querySelector("[data-ai-job=done]");'));
    peer.faults.reviewDelay = 0;

    // A review the provider refuses fails the job with the provider's text; the job can be finished.
    peer.faults.reviews = true;
    await click('[data-action=ai-link-start]');
    assert.equal(await until('the failed job', () => text('[data-ai-job=failed] [data-ai-error=link-job]'), 20000),
      'AI服务返回错误 (503 Service Unavailable): provider overloaded');
    await click('[data-action=ai-link-finish]');
    await until('the job finished', () => page(d, 'return !!document.querySelector("[data-ai-job=done]") && !document.querySelector("[data-ai-error=link-job]");'));

    // With automatic analysis on, a note saved and left alone is analysed by itself.
    peer.faults.reviews = false;
    await page(d, 'document.querySelector("[data-ai-card=link-options]").open = true; return true;');
    await click('[data-ai-link-auto]');
    await click('[data-action=ai-link-save-options]');
    await until('automatic analysis on', () => page(d, 'return document.querySelector("[data-ai-link-auto]")?.checked && !!document.querySelector("[data-ai-card=link-options] [role=status]");'));
    const reviewed = peer.requests.length;
    await click('[data-view=notes]');
    await h.openAndWait(d, pairNote(2, 'a'));
    await d.type(await d.find('.cm-content'), '\ue009\ue010\ue009 kiwi2');
    await until('the notice of the automatic analysis', () => page(d, 'return [...document.querySelectorAll(".notice")].some((n) => n.textContent.includes("「pair2-a」有 1 条关联建议"));'), 30000);
    const auto = peer.requests.slice(reviewed).filter((r) => r.body.messages?.[0]?.content.startsWith('你是笔记关联审阅员'));
    assert.equal(auto.length, 1);
    assert.deepEqual(JSON.parse(auto[0].body.messages[1].content).map((it) => [it.source_title, it.target_title]), [['pair2-a', 'pair2-b']]);
    assert.equal(await text('[data-glance="panel:ai"]'), '1 条关联');
    await tab('links');
    await until('the automatic job listed', () => page(d, 'return document.querySelector("[data-ai-recent-job]")?.textContent.startsWith("自动 · 已完成");'));
    assert.equal(await text('[data-glance="panel:ai"]'), null);
  },
};

// ---- reports: today's snapshot and the trend, the connectivity report, a topic map, the profile, suggestions, the briefing ----
function yesterday() {
  const now = new Date();
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}
const REPORT_NOTES = {
  '项目总览.md': '# 项目总览\n\n本项目的发布计划见 [[发布计划]]，风险见 [[风险清单]]，复盘见 [[复盘记录]]。\n',
  '发布计划.md': '# 发布计划\n\n发布分三步：冻结、灰度、全量。回到 [[项目总览]]。\n',
  '风险清单.md': '# 风险清单\n\n发布风险：回滚慢、监控缺。参见 [[发布计划]]。\n',
  '复盘记录.md': '# 复盘记录\n\n上次发布的复盘：灰度时间太短。\n',
  '读书摘录.md': '# 读书摘录\n\n一段没有任何链接的读书摘录，讲的是时间管理与专注。\n',
  [`${yesterday()}.md`]: `# ${yesterday()}\n\n完成：周报初稿。遗留：发布清单评审。\n`,
};
const reports = {
  notes(notes) {
    for (const [name, textOf] of Object.entries(REPORT_NOTES)) fs.writeFileSync(path.join(notes, name), textOf);
    return Object.keys(REPORT_NOTES).length;
  },
  async run(h, d, peer, notes) {
    const { page, until, shot } = h;
    const { click, text, field, tab, configure, darkShot } = tools(h, d);
    await configure(peer);

    // Opening the tab records today's snapshot in the database and draws it.
    await tab('reports');
    const count = Object.keys(REPORT_NOTES).length;
    await until('the snapshot', () => page(d, 'return document.querySelector("[data-ai-total-notes]")?.textContent === String(arguments[0]) && !!document.querySelector("[data-ai-trend-chart] circle");', count), 20000);
    const db = findDatabase(path.dirname(path.dirname(path.dirname(notes))));
    const row = execFileSync('sqlite3', [db, 'SELECT total_notes, linked_notes FROM knowledge_snapshots;'], { encoding: 'utf8' }).trim();
    assert.equal(row, `${count}|3`);

    await click('[data-action=ai-report-graph]');
    await until('the connectivity report', () => page(d, 'return !!document.querySelector("[data-ai-graph-report] .ai-note-link") && !!document.querySelector("[data-ai-insights]");'), 20000);
    assert.equal(await page(d, 'return document.querySelector("[data-ai-graph-report] .ai-note-link").textContent;'), '项目总览');
    await field('[data-ai-topic]', '发布');
    await click('[data-action=ai-report-topic]');
    await until('the topic map', () => page(d, 'return document.querySelectorAll("[data-ai-topic-map] .ai-bar-row").length > 0;'), 20000);
    await click('[data-action=ai-report-memory]');
    await until('the memory profile', () => text('[data-ai-memory]'), 20000);
    await click('[data-action=ai-report-organize]');
    await until('the organise suggestions', () => page(d, 'return !!document.querySelector("[data-ai-organize], [data-ai-card=report-organize] p.muted");'), 20000);

    // The briefing reads yesterday's note and shows the answer.
    await click('[data-action=ai-report-briefing]');
    await until('the briefing', () => page(d, 'return document.querySelector("[data-ai-briefing] strong")?.textContent === "周报";'), 20000);
    assert.ok(peer.requests.at(-1).body.messages[0].content.includes('完成：周报初稿。遗留：发布清单评审。'));
    assert.equal(await text('[data-ai-briefing] .ai-note-link'), yesterday());
    await page(d, 'document.querySelector(".ai-scroll").scrollTop = 0; return true;');
    await shot(d, 'ai-reports.png');
    await darkShot('ai-reports-dark.png');
    await page(d, 'document.querySelector("[data-ai-card=report-topic]").scrollIntoView(); return true;');
    await shot(d, 'ai-reports-topic.png');
  },
};

function findDatabase(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile() && /\.(db|sqlite3?)$/.test(e.name)) {
      const file = path.join(e.parentPath ?? e.path, e.name);
      try {
        execFileSync('sqlite3', [file, 'SELECT 1 FROM knowledge_snapshots LIMIT 1;'], { stdio: 'pipe' });
        return file;
      } catch {}
    }
  }
  throw new Error(`no database under ${dir}`);
}

export const SCENARIOS = { 'ai-knowledge': knowledge, 'ai-links': links, 'ai-reports': reports };
