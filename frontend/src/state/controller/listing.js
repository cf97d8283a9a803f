// The library: folders, the note list of a folder or tag, and the tags.
import * as cmd from '../../bridge/commands.js';
import { errorText } from '../../bridge/client.js';
import * as s from '../store.js';
import { countsById } from '../library.js';
import { refreshNoteTags } from '../note_tags.js';

// Rows asked for ahead of a folder's whole listing when the list starts empty:
// a screenful shows while the rest is read and sent.
const HEAD_ROWS = 60;

// `generation` counts listings asked for, so only the latest one is shown;
// `key` is what s.notes holds the whole listing of ("dir:<folder path>" or
// "tag:<id>"), kept current by the library events; null while a listing is
// read or after one failed. Showing that folder again needs no new listing.
export const listing = { generation: 0, key: null };

const listingKey = () => (s.view.value === 'tag' && s.currentTag.value ? `tag:${s.currentTag.value.id}` : `dir:${s.joinPath(s.notesRoot.value, s.currentFolder.value)}`);

export async function refreshFolders() {
  try {
    s.folders.value = await cmd.listSubdirs(s.notesRoot.value);
  } catch (e) {
    s.notify(errorText(e), 'error');
  }
}

export async function refreshNotes({ head = false } = {}) {
  const generation = ++listing.generation;
  const key = listingKey();
  listing.key = null;
  s.notesLoading.value = true;
  try {
    let items;
    if (s.view.value === 'tag' && s.currentTag.value) items = await cmd.getNotesByTag(s.currentTag.value.id);
    else {
      const dir = s.joinPath(s.notesRoot.value, s.currentFolder.value);
      if (head && !s.notes.value.length) {
        const first = await cmd.listNotesHead(dir, HEAD_ROWS);
        if (generation !== listing.generation) return;
        if (first.length) {
          s.notes.value = first;
          s.notesPartial.value = true;
        }
      }
      items = await cmd.listNotes(dir);
      // Before the first scan has indexed a folder, the files on disk are listed.
      if (!items.length) items = await cmd.listNotesFast(dir);
    }
    if (generation !== listing.generation) return;
    followIds(items);
    s.notes.value = items;
    s.notesError.value = '';
    listing.key = key;
  } catch (e) {
    if (generation === listing.generation) s.notesError.value = errorText(e);
  } finally {
    if (generation === listing.generation) {
      s.notesLoading.value = false;
      s.notesPartial.value = false;
    }
  }
}

// The open note listed from disk before it was indexed takes its index id.
function followIds(items) {
  const cur = s.current.value;
  if (!cur || !String(cur.id).startsWith('disk-')) return;
  const found = items.find((n) => n.file_path === cur.path);
  if (found && found.id !== cur.id) s.current.value = { ...cur, id: found.id };
}

export async function refreshTags() {
  try {
    const [tags, counts] = await Promise.all([cmd.getTags(), cmd.getTagNoteCounts().catch(() => [])]);
    s.tags.value = tags;
    s.tagCounts.value = countsById(counts);
    refreshNoteTags();
  } catch (e) {
    s.tags.value = [];
  }
}

export function showFolder(rel) {
  s.view.value = 'notes';
  s.currentTag.value = null;
  s.currentFolder.value = rel;
  if (listing.key !== listingKey()) refreshNotes();
}

export function showTag(tag) {
  s.view.value = 'tag';
  s.currentTag.value = tag;
  refreshNotes();
}
