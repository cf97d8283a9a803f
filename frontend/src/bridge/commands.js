// One wrapper per command the page uses; argument names are the commands' own.
import { invoke } from './client.js';

export const startupStatus = () => invoke('get_startup_status');
export const retryDatabaseStartup = () => invoke('retry_database_startup');

export const activateNotesRoot = () => invoke('activate_notes_root');
export const pickNotesRoot = () => invoke('pick_notes_root');
export const rollbackNotesRoot = () => invoke('rollback_notes_root');

export const listNotes = (dirPath) => invoke('list_notes', { dirPath });
export const listSubdirs = (dirPath) => invoke('list_subdirs', { dirPath });
export const readNote = (filePath) => invoke('read_note', { filePath });
export const writeNote = (filePath, content, expectedContent) =>
  invoke('write_note', expectedContent === undefined ? { filePath, content } : { filePath, content, expectedContent });
export const createNote = (dirPath, title) => invoke('create_note', { dirPath, title });
export const renameNote = (oldPath, newPath, title) => invoke('rename_note', { oldPath, newPath, title });
export const deleteNote = (filePath, notesDir) => invoke('delete_note', { filePath, notesDir });
export const createDirectory = (dirPath) => invoke('create_directory', { dirPath, exclusive: true });
export const deleteDirectory = (dirPath) => invoke('delete_directory', { dirPath });

export const listTrashed = () => invoke('list_trashed');
export const restoreNote = (entryId) => invoke('restore_note', { entryId });
export const permanentDelete = (entryId, notesDir) => invoke('permanent_delete', { entryId, notesDir });
export const emptyTrash = (notesDir) => invoke('empty_trash', { notesDir });

export const searchNotes = (query) => invoke('search_notes', { query });
export const getBacklinks = (noteId) => invoke('get_backlinks', { noteId });
export const getAllLinks = () => invoke('get_all_links');

export const getTags = () => invoke('get_tags');
export const getTagNoteCounts = () => invoke('get_tag_note_counts');
export const getNoteTags = (noteId) => invoke('get_note_tags', { noteId });
export const getNotesByTag = (tagId) => invoke('get_notes_by_tag', { tagId });
export const createTag = (name, color) => invoke('create_tag', { name, color });
export const addNoteTag = (noteId, tagId) => invoke('add_note_tag', { noteId, tagId });
export const removeNoteTag = (noteId, tagId) => invoke('remove_note_tag', { noteId, tagId });

export const startIndexWatcher = (dirPath) => invoke('start_index_watcher', { dirPath });
export const startScanAndIndex = (dirPath) => invoke('start_scan_and_index', { dirPath });
export const cancelScanAndIndex = (jobId) => invoke('cancel_scan_and_index', { jobId });

export const readImageDataUrl = (filePath) => invoke('read_image_data_url', { filePath });
export const pickImportFiles = (extensions, title) => invoke('pick_import_files', { extensions, title });
export const importNotesFromFiles = (files) => invoke('import_notes_from_files', { files });
export const pickImportDirectory = () => invoke('pick_import_directory');
export const importNotesFromDirectory = (granted) =>
  invoke('import_notes_from_directory', { sourcePath: granted.path, sourceGrant: granted.grant });
export const saveNoteAttachment = (notePath, granted) =>
  invoke('save_note_attachment', { notePath, sourcePath: granted.path, sourceGrant: granted.grant });

export const openExternalUrl = (url) => invoke('open_external_url', { url });

export const appLockStatus = () => invoke('app_lock_status');
export const appLockNow = () => invoke('app_lock_now');
export const appLockAuth = (action) => invoke('app_lock_auth', { action });
export const appLockOptions = (options) => invoke('app_lock_options', { options });
export const hideToTray = () => invoke('hide_to_tray');

export const windowCall = (name, payload) => invoke(`window.${name}`, payload);
export const processExit = (code = 0) => invoke('process.exit', { code });

// Every command name above, for the check that each one is registered.
export const USED_COMMANDS = [
  'get_startup_status', 'retry_database_startup', 'activate_notes_root', 'pick_notes_root', 'rollback_notes_root',
  'list_notes', 'list_subdirs', 'read_note', 'write_note', 'create_note', 'rename_note', 'delete_note',
  'create_directory', 'delete_directory', 'list_trashed', 'restore_note', 'permanent_delete', 'empty_trash',
  'search_notes', 'get_backlinks', 'get_all_links', 'get_tags', 'get_tag_note_counts', 'get_note_tags',
  'get_notes_by_tag', 'create_tag', 'add_note_tag', 'remove_note_tag', 'start_index_watcher',
  'start_scan_and_index', 'cancel_scan_and_index', 'read_image_data_url', 'pick_import_files',
  'import_notes_from_files', 'pick_import_directory', 'import_notes_from_directory', 'save_note_attachment',
  'open_external_url', 'app_lock_status', 'app_lock_now', 'app_lock_auth', 'app_lock_options', 'hide_to_tray',
];

export const saveNoteBinaryResource = (notePath, fileName, base64Data) =>
  invoke('save_note_binary_resource', { notePath, fileName, base64Data });
USED_COMMANDS.push('save_note_binary_resource');

export const documentImportAvailable = () => invoke('document_import_available');
export const prepareDocumentImport = (id, source, expectedRoot) =>
  invoke('prepare_document_import', { id, source, expectedRoot });
export const cancelDocumentImport = (id) => invoke('cancel_document_import', { id });
export const commitDocumentImport = (id, title, folder) => invoke('commit_document_import', { id, title, folder });
export const renameDirectory = (oldPath, newPath) => invoke('rename_directory', { oldPath, newPath });
USED_COMMANDS.push('document_import_available', 'prepare_document_import', 'cancel_document_import',
  'commit_document_import', 'rename_directory');

// ---- AI: provider settings, assistant on a note, streamed chat, conversations ----
// The endpoint ({baseUrl, model}) goes with every AI call; the key is never
// sent from the page: the back end reads the one set_api_key stored.
const aiArgs = (o) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined && v !== null && v !== ''));
export const setApiKey = (key) => invoke('set_api_key', { key });
export const getApiKeyStatus = () => invoke('get_api_key_status');
export const aiTestConnection = (endpoint) => invoke('ai_test_connection', aiArgs({ ...endpoint }));
export const aiSummarize = (text, endpoint) => invoke('ai_summarize', aiArgs({ text, ...endpoint }));
export const aiTranslate = (text, targetLang, endpoint) => invoke('ai_translate', aiArgs({ text, targetLang, ...endpoint }));
export const aiImprove = (text, endpoint) => invoke('ai_improve', aiArgs({ text, ...endpoint }));
export const aiExtractTags = (text, endpoint) => invoke('ai_extract_tags', aiArgs({ text, ...endpoint }));
export const aiOrganizeNote = (text, scenario, endpoint) =>
  invoke('ai_organize_note', { text, scenario, ...aiArgs({ ...endpoint }) });
export const aiChatStream = (messages, context, endpoint) =>
  invoke('ai_chat_stream', { messages, ...aiArgs({ context, ...endpoint }) });
export const saveAiConversation = ({ noteId, title, messages, model, conversationId }) =>
  invoke('save_ai_conversation', aiArgs({ noteId, title, messages, model, conversationId }));
export const listAiConversations = (limit, noteId) => invoke('list_ai_conversations', aiArgs({ limit, noteId }));
export const deleteAiConversation = (id) => invoke('delete_ai_conversation', { id });
USED_COMMANDS.push('set_api_key', 'get_api_key_status', 'ai_test_connection', 'ai_summarize', 'ai_translate',
  'ai_improve', 'ai_extract_tags', 'ai_organize_note', 'ai_chat_stream', 'save_ai_conversation',
  'list_ai_conversations', 'delete_ai_conversation');
