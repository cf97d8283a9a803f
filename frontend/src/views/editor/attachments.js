// Pasted or dropped files become note resources; files over 25 MiB are not
// read into the page but chosen again in the picker and copied by the back end.
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import { current, notify } from '../../state/store.js';

export const LARGE_FILE = 25 * 1024 * 1024;

function toBase64(buffer) {
  const bytes = new Uint8Array(buffer);
  let out = '';
  for (let i = 0; i < bytes.length; i += 0x8000) out += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(out);
}

// The link as a person reads it: names stay as written, only what would end
// or break a link target (spaces, brackets, %) is encoded.
function linkFor(rel, name, isImage) {
  const target = rel.replace(/[%\s()<>[\]]/g, (c) => encodeURIComponent(c).replace(/[()]/g, (p) => `%${p.charCodeAt(0).toString(16).toUpperCase()}`));
  return `${isImage ? '!' : ''}[${name.replace(/[[\]]/g, '')}](${target})`;
}

function insert(view, text) {
  const at = view.state.selection.main.head;
  view.dispatch({ changes: { from: at, insert: text }, selection: { anchor: at + text.length } });
}

// An image pasted from the clipboard has no name of its own: it is stored
// under a name taken from its content, so pasting it again reuses the file.
export async function insertPastedImage(view, file) {
  const note = current.value;
  if (!note || note.readOnly) return;
  try {
    const dataUrl = `data:${file.type};base64,${toBase64(await file.arrayBuffer())}`;
    const rel = await cmd.saveNoteAsset(note.path, dataUrl);
    insert(view, linkFor(rel, '图片', true) + '\n');
  } catch (e) {
    notify(`粘贴图片：${errorText(e)}`, 'error');
  }
}

export async function insertDroppedFiles(view, files) {
  const note = current.value;
  if (!note || note.readOnly) return;
  for (const file of files) {
    try {
      if (file.size > LARGE_FILE) {
        notify(`“${file.name}”超过 25 MiB，请在文件选择窗口中再次选择它`);
        const picked = await cmd.pickImportFiles(['*'], '选择要附加的文件');
        for (const granted of picked ?? []) {
          const rel = await cmd.saveNoteAttachment(note.path, granted);
          insert(view, linkFor(rel, granted.path.split('/').pop(), false) + '\n');
        }
        continue;
      }
      const rel = await cmd.saveNoteBinaryResource(note.path, file.name, toBase64(await file.arrayBuffer()));
      insert(view, linkFor(rel, file.name, file.type.startsWith('image/')) + '\n');
    } catch (e) {
      notify(`${file.name}：${errorText(e)}`, 'error');
    }
  }
}

// Files chosen in the file picker become the open note's attachments, linked at the cursor.
export async function attachPickedFiles(insertText) {
  const note = current.value;
  if (!note || note.readOnly) return;
  let picked;
  try {
    picked = await cmd.pickImportFiles(['*'], '选择要附加的文件');
  } catch (e) {
    notify(errorText(e), 'error');
    return;
  }
  for (const granted of picked ?? []) {
    const name = granted.path.split('/').pop();
    try {
      const rel = await cmd.saveNoteAttachment(note.path, granted);
      insertText(note.path, linkFor(rel, name, /\.(png|jpe?g|gif|webp)$/i.test(name)) + '\n');
    } catch (e) {
      notify(`${name}：${errorText(e)}`, 'error');
    }
  }
}
