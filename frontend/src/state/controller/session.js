// What the controller's parts share: the save queue and its guarded write,
// the notes' disk texts, the draft journal of the notes folder, and the
// editor the page mounts on demand.
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { SaveQueue } from '../../save/queue.js';
import { DraftJournal } from '../../save/journal.js';
import * as s from '../store.js';
import { createNoteTexts } from '../note_texts.js';
import { createTypingGate } from '../typing_gate.js';

export const HOLD = '此笔记已在别处修改，已暂停自动保存';
const CHANGED_ELSEWHERE = '笔记已在别处修改，未覆盖磁盘上的内容';

export function titleOf(path) {
  return path.split('/').pop().replace(/\.md$/i, '');
}

// The draft journal of the notes folder that is open.
export const drafts = {
  journal: new DraftJournal(''),
  openRoot(root) {
    this.journal = new DraftJournal(root);
  },
};

// The editor: {getText(), load(text, readOnly), focus(), replaceAll(text), view}.
// It loads on demand: the last text given to it is kept for its mount.
export const editorHost = {
  api: null,
  lastLoad: null,
  attach(api) {
    // The editor goes with its view: what it holds then is what it shows when
    // it is mounted again, edits since the note was loaded included.
    if (!api && this.api && this.lastLoad) this.lastLoad = { text: this.api.getText(), readOnly: this.lastLoad.readOnly };
    this.api = api;
    if (api && this.lastLoad) api.load(this.lastLoad.text, this.lastLoad.readOnly);
  },
  load(text, readOnly) {
    this.lastLoad = { text, readOnly };
    this.api?.load(text, readOnly);
  },
};

// The open note and the notes with a save waiting keep their base texts.
export const texts = createNoteTexts({
  limit: 16,
  keep: (path) => s.current.value?.path === path || s.conflict.value?.path === path || queue.hasUnsaved(path),
});

// write_note is given the last text read or written as its base and refuses
// to replace a file that holds neither it nor the new text, so an outside
// edit is never overwritten, even one made while this save is on its way.
async function guardedWrite(path, text) {
  if (!texts.has(path)) return cmd.writeNote(path, text);
  try {
    await cmd.writeNote(path, text, texts.get(path));
  } catch (e) {
    if (errorText(e) !== CHANGED_ELSEWHERE) throw e;
    const disk = await cmd.readNote(path);
    s.conflict.value = { path, mine: text, disk };
    throw { hold: true, message: HOLD };
  }
}

export const queue = new SaveQueue({
  write: guardedWrite,
  onState(path, state, error, text) {
    if (state === 'saved') s.savedNote.value = { path, at: Date.now() };
    if (state === 'saved' || state === 'saved-partly') {
      texts.set(path, text);
      // Once nothing waits for the note, every draft of it is on disk, even
      // one journalled before the last keystroke whose own entry never came.
      drafts.journal.clear(path, state === 'saved' ? undefined : text).catch(() => {});
    }
    if (s.current.value?.path !== path) {
      if (state === 'failed' || state === 'stopped') s.notify(`${titleOf(path)}：${error}`, 'error');
      return;
    }
    s.saveState.value = { state, error: error ?? '' };
  },
});

// Each save makes the watcher report a library change: while the user types
// the refresh waits for a pause of 1.2 s.
export const libraryGate = createTypingGate(1200);

// The note is gone (trashed, deleted or moved away): nothing of it is saved
// again, its draft and its base text go.
export function dropNote(path) {
  queue.discard(path);
  texts.forget(path);
  drafts.journal.clear(path).catch(() => {});
}
