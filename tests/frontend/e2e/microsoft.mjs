// OneNote and Microsoft 365: device-code sign-in against the identity double
// of microsoft_peer.mjs, then one OneNote section and the mail imported from
// the https Graph double of graph_peer.mjs: pages and pictures on disk. The
// Outlook notes: sign-in, enabling, a note of the service synced down, edited
// in the window and synced back, the diagnosis and signing out.
import fs from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { PNG } from './page_server.mjs';
import { startMicrosoftPeer } from './microsoft_peer.mjs';
import { startGraphPeer } from './graph_peer.mjs';
import { pageHelpers } from './page_helpers.mjs';

const filesUnder = (dir) => (fs.existsSync(dir)
  ? fs.readdirSync(dir, { recursive: true }).map((rel) => path.join(dir, rel)).filter((f) => fs.statSync(f).isFile()) : []);

export async function microsoftScenarios(h) {
  const { scenario, until, shot, notes, env, base, openAndWait, typeInEditor } = h;
  const { page, click, press } = pageHelpers(h);
  const field = async (d, css, text) => {
    await until(css, () => page(d, 'const e = document.querySelector(arguments[0]); if (!e || e.disabled) return false; e.focus(); e.select?.(); return true;', css));
    await d.type(await d.find(css), '\ue009a\ue009' + text);
  };
  const openedPath = (d) => page(d, 'return document.querySelector(".note-heading h1")?.title ?? "";');

  const identity = await startMicrosoftPeer();
  const graph = await startGraphPeer(path.join(base, 'graph'), { token: /^Bearer at-\d+$/, png: PNG });
  const saved = { ...env };
  Object.assign(env, { QUILLORA_AUTOMATION_IDENTITY: identity.identity, QUILLORA_AUTOMATION_GRAPH: graph.root, QUILLORA_AUTOMATION_CA: graph.ca });
  try {
    await scenario('onenote-import', async (d) => {
      await until('the panel', () => click(d, "[data-view='panel:microsoft']"));
      await field(d, '[data-ms-client-id]', 'quillora-test-client');
      await press(d, '[data-action=ms-sign-in]');
      const code = await until('the user code', () => page(d, 'return document.querySelector("[data-user-code]")?.textContent;'), 20000);
      assert.equal(code, 'QLR-4821');
      await shot(d, 'onenote-sign-in.png');
      await until('signed in', () => page(d, 'return !!document.querySelector("[data-ms-signed-in]");'), 20000);
      assert.ok(!(await page(d, 'return document.body.innerHTML.match(/at-\\d+/);')), 'the access token is not in the page');
      await press(d, '[data-action=onenote-list]');
      await until('the notebook tree', () => page(d, 'return document.querySelectorAll("[data-section]").length === 2;'), 20000);
      await press(d, '[data-section=sec-1]');
      await press(d, '[data-action=onenote-import]');
      const summary = await until('the summary', () => page(d, 'return document.querySelector("[data-ms-summary=onenote]")?.textContent;'), 60000);
      assert.match(summary, /导入 3 篇/, summary);
      const written = await page(d, 'return [...document.querySelectorAll("[data-ms-summary=onenote] [data-ms-note]")].map((e) => e.dataset.msNote);');
      assert.equal(written.length, 3, written.join('\n'));
      const first = written.find((p) => p.endsWith('潮间带观察.md'));
      assert.ok(first && fs.readFileSync(first, 'utf8').includes('退潮后能看到海星'), first);
      const pictures = filesUnder(path.join(path.dirname(first), 'assets')).filter((f) => fs.readFileSync(f).equals(PNG));
      assert.ok(pictures.length >= 1, 'the page picture on disk');
      assert.ok(!graph.log.some((l) => l.includes('sec-2')), 'the unchecked section is not read');
      await shot(d, 'onenote-imported.png');
      await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); return true;');
      await shot(d, 'onenote-imported-dark.png');
      await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');

      // The mail of Microsoft 365 likewise.
      await press(d, '[data-action=m365-import]');
      const mail = await until('the mail summary', () => page(d, 'return document.querySelector("[data-ms-summary=m365]")?.textContent;'), 60000);
      assert.match(mail, /导入 1 篇/, mail);
      const note = await page(d, 'return document.querySelector("[data-ms-summary=m365] [data-ms-note]").dataset.msNote;');
      assert.ok(fs.readFileSync(note, 'utf8').includes('周末出海安排'));
      await page(d, 'document.querySelector("[data-ms-summary=onenote] [data-ms-note] button").click(); return true;');
      await until('an imported page opened', async () => written.includes(await openedPath(d)), 20000);
    });

    await scenario('outlook-notes', async (d) => {
      await until('the panel', () => click(d, "[data-view='panel:microsoft']"));
      await until('the Outlook tab', () => click(d, '[data-ms-tab=outlook]'));
      await field(d, '[data-outlook-client-id]', '0b6f6c1e-1d2a-4c1b-9a55-7f0a5c3e2d11');
      // A sign-in cancelled while the service still waits: no more polls, still signed out.
      identity.hold(true);
      await press(d, '[data-action=outlook-login]');
      await until('the pending code', () => page(d, 'return !!document.querySelector("[data-outlook-code] [data-user-code]");'), 20000);
      await until('a pending poll', () => identity.heldPolls() >= 1, 20000);
      await press(d, '[data-action=outlook-cancel-login]');
      await until('the form back', () => page(d, 'return !document.querySelector("[data-outlook-code]") && !!document.querySelector("[data-action=outlook-login]:not([disabled])");'));
      const after = identity.heldPolls();
      await new Promise((r) => setTimeout(r, 3000));
      assert.equal(identity.heldPolls(), after, 'no poll after the cancel');
      assert.equal(await page(d, 'return q("outlook_notes_status").then((s) => s.email ?? null);'), null, 'no account stored');
      assert.ok(!(await page(d, 'return !!document.querySelector("[data-error=outlook-login]");')), 'a cancel is no error');
      // Signed in: the code stays on screen until the service is let go.
      await press(d, '[data-action=outlook-login]');
      assert.equal(await until('the user code', () => page(d, 'return document.querySelector("[data-outlook-code] [data-user-code]")?.textContent;'), 20000), 'QLR-4821');
      identity.hold(false);
      const email = await until('signed in', () => page(d, 'return document.querySelector("[data-outlook-email]")?.textContent;'), 40000);
      assert.ok(email.startsWith('lin.hai@example.com'), email);
      assert.equal(await page(d, 'return document.querySelector("[data-outlook-status]").dataset.outlookStatus;'), 'off');
      await press(d, '[data-outlook-enabled]');
      await until('enabled', () => page(d, 'return document.querySelector("[data-outlook-status]")?.dataset.outlookStatus === "on";'), 20000);
      // Two-way: the service's note arrives as a file, an edit in the window goes back.
      const id = graph.addNote('购物清单', '<p>牛奶</p>');
      await press(d, '[data-action=outlook-sync]');
      await until('the round reported', () => page(d, 'return document.querySelector("[data-outlook-result]")?.textContent.includes("下载 1");'), 60000);
      const local = filesUnder(notes).find((f) => f.endsWith('.md') && fs.readFileSync(f, 'utf8').includes('牛奶'));
      assert.ok(local, 'the Outlook note is a file of the library');
      const rel = path.relative(notes, local);
      await until('the notes view', () => click(d, '[data-view=notes]'));
      await until('its folder', () => click(d, `[data-folder='${path.dirname(rel)}']`));
      await openAndWait(d, rel);
      await typeInEditor(d, '\ue009\ue010\ue009和面包\ue009s\ue009');
      await until('the edit saved', () => fs.readFileSync(local, 'utf8').includes('和面包'), 10000);
      await until('the panel again', () => click(d, "[data-view='panel:microsoft']"));
      await until('the Outlook tab again', () => click(d, '[data-ms-tab=outlook]'));
      await until('sync now', () => click(d, '[data-action=outlook-sync]'));
      await until('the edit at the service', () => graph.note(id)?.body?.content.includes('和面包'), 60000);
      await press(d, '[data-action=outlook-diagnose]');
      await until('the diagnosis', () => page(d, 'return document.querySelector("[data-outlook-report] li, [data-error=outlook-diagnose]")?.textContent;'), 60000);
      await shot(d, 'outlook-notes.png');
      await page(d, 'document.documentElement.setAttribute("data-startup-theme", "dark"); return true;');
      await shot(d, 'outlook-notes-dark.png');
      await page(d, 'document.documentElement.removeAttribute("data-startup-theme"); return true;');
      await press(d, '[data-action=outlook-logout]');
      await until('the sign-out confirmation', () => click(d, '[data-action=outlook-confirm-logout]'));
      await until('signed out', () => page(d, 'return !!document.querySelector("[data-outlook-login]");'), 20000);
    });
  } finally {
    for (const k of ['QUILLORA_AUTOMATION_IDENTITY', 'QUILLORA_AUTOMATION_GRAPH', 'QUILLORA_AUTOMATION_CA']) {
      if (k in saved) env[k] = saved[k]; else delete env[k];
    }
    await identity.stop();
    await graph.stop();
  }
}
