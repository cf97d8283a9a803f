// One wrapper per command the page uses; argument names are the commands' own.
import { invoke, invokeBytes } from './client.js';

export const startupStatus = () => invoke('get_startup_status');
export const retryDatabaseStartup = () => invoke('retry_database_startup');

export const activateNotesRoot = () => invoke('activate_notes_root');
export const pickNotesRoot = () => invoke('pick_notes_root');
export const rollbackNotesRoot = () => invoke('rollback_notes_root');

export const listNotes = (dirPath) => invoke('list_notes', { dirPath });
// Unparsed, and bytes when fetched: the graph's worker reads them.
export const listNotesBytes = (dirPath) => invokeBytes('list_notes', { dirPath });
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
export const getAllLinksBytes = () => invokeBytes('get_all_links');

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

// ---- Sync panel: rounds, self-tests, watcher, status, sign-ins, conflicts, logs ----
const noNulls = (o) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined && v !== null));
export const fullSync = (args) => invoke('full_sync', args);
export const fullSyncWebdav = (args) => invoke('full_sync_webdav', args);
export const fullSyncOnedrive = (args) => invoke('full_sync_onedrive', noNulls(args));
export const fullSyncBaidu = (args) => invoke('full_sync_baidu', noNulls(args));
export const syncHealthCheckWebdav = (args) => invoke('sync_health_check_webdav', args);
export const syncHealthCheckOnedrive = (args) => invoke('sync_health_check_onedrive', noNulls(args));
export const syncHealthCheckBaidu = (args) => invoke('sync_health_check_baidu', noNulls(args));
export const startFileWatch = (localPath, nasPath) => invoke('start_file_watch', { localPath, nasPath });
export const startFileWatchWebdav = (args) => invoke('start_file_watch_webdav', args);
export const startFileWatchOnedrive = (args) => invoke('start_file_watch_onedrive', noNulls(args));
export const startFileWatchBaidu = (args) => invoke('start_file_watch_baidu', noNulls(args));
export const stopFileWatch = () => invoke('stop_file_watch');
export const setSyncInterval = (seconds) => invoke('set_sync_interval', { seconds });
export const getSyncStatus = (args) => invoke('get_sync_v3_status', noNulls(args));
export const listSyncAudit = (limit, targetId) => invoke('list_sync_v3_event_audit', noNulls({ limit, targetId }));
export const resetSyncTarget = (targetId) => invoke('reset_all_sync_data', { targetId });
export const baiduGetDeviceCode = (args) => invoke('baidu_get_device_code', noNulls(args));
export const baiduPollToken = (args) => invoke('baidu_poll_token', noNulls(args));
export const baiduExchangeToken = (args) => invoke('baidu_exchange_token', noNulls(args));
export const baiduSaveToken = (args) => invoke('baidu_save_token', noNulls(args));
export const baiduGetToken = () => invoke('baidu_get_token');
export const baiduClearToken = () => invoke('baidu_clear_token');
export const onedriveGetDeviceCode = (args) => invoke('onedrive_get_device_code', noNulls(args));
export const onedrivePollToken = (args) => invoke('onedrive_poll_token', noNulls(args));
export const onedriveExchangeToken = (args) => invoke('onedrive_exchange_token', noNulls(args));
export const onedriveSaveToken = (args) => invoke('onedrive_save_token', noNulls(args));
export const onedriveGetToken = (args) => invoke('onedrive_get_token', noNulls(args));
export const onedriveClearToken = (args) => invoke('onedrive_clear_token', noNulls(args));
export const onedriveMigrateToAppFolder = (args) => invoke('onedrive_migrate_to_app_folder', noNulls(args));
export const listSyncConflicts = (targetId) => invoke('list_sync_conflicts', noNulls({ targetId }));
export const resolveSyncConflict = (conflictId, resolution, notesDir) =>
  invoke('resolve_sync_conflict', { conflictId, resolution, notesDir });
export const restoreDiscardedSyncConflict = (conflictId, notesDir) =>
  invoke('restore_discarded_sync_conflict', { conflictId, notesDir });
export const listSyncLogs = (limit, targetId) => invoke('list_sync_logs', noNulls({ limit, targetId }));
export const appendSyncLog = (entry) => invoke('append_sync_log', noNulls(entry));
export const clearSyncLogs = () => invoke('clear_sync_logs');
export const setSyncClientSecret = (provider, secretValue) => invoke('set_sync_client_secret', { provider, secretValue });
export const getSyncClientSecret = (provider) => invoke('get_sync_client_secret', { provider });
USED_COMMANDS.push('full_sync', 'full_sync_webdav', 'full_sync_onedrive', 'full_sync_baidu',
  'sync_health_check_webdav', 'sync_health_check_onedrive', 'sync_health_check_baidu',
  'start_file_watch', 'start_file_watch_webdav', 'start_file_watch_onedrive', 'start_file_watch_baidu',
  'stop_file_watch', 'set_sync_interval', 'get_sync_v3_status', 'list_sync_v3_event_audit', 'reset_all_sync_data',
  'baidu_get_device_code', 'baidu_poll_token', 'baidu_exchange_token', 'baidu_save_token', 'baidu_get_token',
  'baidu_clear_token', 'onedrive_get_device_code', 'onedrive_poll_token', 'onedrive_exchange_token',
  'onedrive_save_token', 'onedrive_get_token', 'onedrive_clear_token', 'onedrive_migrate_to_app_folder',
  'list_sync_conflicts', 'resolve_sync_conflict', 'restore_discarded_sync_conflict', 'list_sync_logs',
  'append_sync_log', 'clear_sync_logs', 'set_sync_client_secret', 'get_sync_client_secret');
// ---- library: home, table view, tasks, bulk actions, tags, note properties, attachments, database care ----
export const getHomeSnapshot = (noteIds) => invoke('get_home_snapshot', { noteIds });
export const queryDatabase = (request) => invoke('query_database', { request });
export const setDatabaseStatus = (noteId, status, rootPath) => invoke('set_database_status', { noteId, status, rootPath });
export const getNoteMeta = (noteId) => invoke('get_note_meta', { noteId });
export const getAllNoteMeta = () => invoke('get_all_note_meta');
export const updateNoteMeta = (noteId, meta) => invoke('update_note_meta', { noteId, meta });
export const updateNoteOrder = (noteId, newOrder) => invoke('update_note_order', { noteId, newOrder });
export const writeTaskNote = (filePath, content, expectedContent) =>
  invoke('write_task_note', { filePath, content, expectedContent });
export const bulkAddTag = (filePaths, tagId) => invoke('bulk_add_tag', { filePaths, tagId });
export const bulkCopy = (filePaths, targetDir) => invoke('bulk_copy', { filePaths, targetDir });
export const bulkMove = (filePaths, targetDir) => invoke('bulk_move', { filePaths, targetDir });
export const bulkDelete = (filePaths, notesDir) => invoke('bulk_delete', { filePaths, notesDir });
export const getNotesTagsBulk = () => invoke('get_notes_tags_bulk');
export const setNoteTags = (noteId, tagIds) => invoke('set_note_tags', { noteId, tagIds });
export const updateTag = (tagId, name, color) => invoke('update_tag', { tagId, name, color });
export const deleteTag = (tagId) => invoke('delete_tag', { tagId });
export const mergeTags = (sourceTagId, targetTagId) => invoke('merge_tags', { sourceTagId, targetTagId });
export const reconcileLibraryMetadata = (dirPath) => invoke('reconcile_library_metadata', { dirPath });
export const copyNote = (oldPath, newPath) => invoke('copy_note', { oldPath, newPath });
export const createNoteWithContent = (dirPath, title, content) => invoke('create_note_with_content', { dirPath, title, content });
export const importNote = (granted) => invoke('import_note', { sourcePath: granted.path, sourceGrant: granted.grant });
export const deleteFile = (filePath) => invoke('delete_file', { filePath });
export const listNotesFast = (dirPath) => invoke('list_notes_fast', { dirPath });
export const readTextFile = (granted) => invoke('read_text_file', { filePath: granted.path, sourceGrant: granted.grant });
export const saveTextFile = (target, content) => invoke('save_text_file', { filePath: target.path, content, targetGrant: target.grant });
export const saveBase64File = (target, base64Data) =>
  invoke('save_base64_file', { filePath: target.path, base64Data, targetGrant: target.grant });
export const saveNoteAsset = (notePath, base64Data) => invoke('save_note_asset', { notePath, base64Data });
export const writeNoteSidecar = (notePath, fileName, content) => invoke('write_note_sidecar', { notePath, fileName, content });
export const portableNotePath = (path) => invoke('portable_note_path', { path });
export const getNoteResourcePath = (notePath, relPath) => invoke('get_note_resource_path', { notePath, relPath });
export const openNoteResource = (notePath, relPath) => invoke('open_note_resource', { notePath, relPath });
export const revealNoteResource = (notePath, relPath) => invoke('reveal_note_resource', { notePath, relPath });
export const renameNoteResource = (notePath, relPath, newName) => invoke('rename_note_resource', { notePath, relPath, newName });
export const saveNoteResourceAs = (notePath, relPath, target) =>
  invoke('save_note_resource_as', { notePath, relPath, targetPath: target.path, targetGrant: target.grant });
export const readNoteResourceText = (notePath, relPath) => invoke('read_note_resource_text', { notePath, relPath });
export const readNoteResourceBase64 = (notePath, relPath) => invoke('read_note_resource_base64', { notePath, relPath });
export const revealInExplorer = (filePath) => invoke('reveal_in_explorer', { filePath });
export const getScanIndexStatus = () => invoke('get_scan_index_status');
export const scanAndIndex = (dirPath) => invoke('scan_and_index', { dirPath });
export const indexNoteContent = (filePath, content) => invoke('index_note_content', { filePath, content });
export const getKnowledgeIndexStatus = (dirPath) => invoke('get_knowledge_index_status', { dirPath });
export const rebuildKnowledgeIndex = (dirPath) => invoke('rebuild_knowledge_index', { dirPath });
export const runDatabaseMaintenance = (force, compact) => invoke('run_database_maintenance', { force, compact });
export const backupAndRebuildDatabase = () => invoke('backup_and_rebuild_database');
export const revealDatabaseDirectory = () => invoke('reveal_database_directory');
export const pickExportDirectory = () => invoke('pick_export_directory');
export const pickSaveTarget = (defaultName, extensions, filterName) =>
  invoke('pick_save_target', filterName ? { defaultName, extensions, filterName } : { defaultName, extensions });
export const fetchSupportConfig = () => invoke('fetch_support_config');
export const bulkExportHtml = (filePaths, dir, bodies) => invoke('bulk_export_html', { filePaths, exportDir: dir.path, targetGrant: dir.grant, ...(bodies ? { bodies } : {}) });
USED_COMMANDS.push('get_home_snapshot', 'query_database', 'set_database_status', 'get_note_meta', 'get_all_note_meta',
  'update_note_meta', 'update_note_order', 'write_task_note', 'bulk_add_tag', 'bulk_copy', 'bulk_move', 'bulk_delete',
  'get_notes_tags_bulk', 'set_note_tags', 'update_tag', 'delete_tag', 'merge_tags', 'reconcile_library_metadata',
  'copy_note', 'create_note_with_content', 'import_note', 'delete_file', 'list_notes_fast', 'read_text_file',
  'save_text_file', 'save_base64_file', 'save_note_asset', 'write_note_sidecar', 'portable_note_path',
  'get_note_resource_path', 'open_note_resource', 'reveal_note_resource', 'rename_note_resource',
  'save_note_resource_as', 'read_note_resource_text', 'read_note_resource_base64', 'reveal_in_explorer',
  'get_scan_index_status', 'scan_and_index', 'index_note_content', 'get_knowledge_index_status',
  'rebuild_knowledge_index', 'run_database_maintenance', 'backup_and_rebuild_database', 'reveal_database_directory',
  'pick_export_directory', 'pick_save_target', 'fetch_support_config', 'bulk_export_html');
// ---- end of library ----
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
export const aiChatStream = (messages, context, endpoint, stopKey) =>
  invoke('ai_chat_stream', { messages, ...aiArgs({ context, ...endpoint, stopKey }) });
// Ends the chat call started with this stopKey; true when one was running.
export const aiStopChat = (stopKey) => invoke('ai_stop_chat', { stopKey });
export const saveAiConversation = ({ noteId, title, messages, model, conversationId }) =>
  invoke('save_ai_conversation', aiArgs({ noteId, title, messages, model, conversationId }));
export const listAiConversations = (limit, noteId) => invoke('list_ai_conversations', aiArgs({ limit, noteId }));
export const deleteAiConversation = (id) => invoke('delete_ai_conversation', { id });
USED_COMMANDS.push('set_api_key', 'get_api_key_status', 'ai_test_connection', 'ai_summarize', 'ai_translate',
  'ai_improve', 'ai_extract_tags', 'ai_organize_note', 'ai_chat_stream', 'ai_stop_chat', 'save_ai_conversation',
  'list_ai_conversations', 'delete_ai_conversation');
// ---- AI: knowledge base, reports, link review and the other assistant calls ----
export const aiChat = (messages, context, endpoint, stopKey) => invoke('ai_chat', { messages, ...aiArgs({ context, ...endpoint, stopKey }) });
export const aiSearch = (query, dirPath, endpoint) => invoke('ai_search', { query, dirPath, ...aiArgs({ ...endpoint }) });
export const aiMorningBriefing = (dirPath, yesterdayContent, endpoint) =>
  invoke('ai_morning_briefing', { dirPath, ...aiArgs({ yesterdayContent, ...endpoint }) });
export const aiBuildEmbeddings = (dirPath, endpoint) => invoke('ai_build_embeddings', { dirPath, ...aiArgs({ ...endpoint }) });
export const aiKnowledgeSearch = (query, dirPath, scope) => invoke('ai_knowledge_search', { query, dirPath, ...aiArgs({ scope }) });
export const aiVectorSearch = (query, dirPath, scope, endpoint) =>
  invoke('ai_vector_search', { query, dirPath, ...aiArgs({ scope, ...endpoint }) });
export const aiKnowledgeAnswer = (query, dirPath, endpoint) => invoke('ai_knowledge_answer', { query, dirPath, ...aiArgs({ ...endpoint }) });
export const aiAskSelectedNotes = (query, filePaths, endpoint) =>
  invoke('ai_ask_selected_notes', { query, filePaths, ...aiArgs({ ...endpoint }) });
export const aiSourceWriting = (topic, dirPath, purpose, endpoint) =>
  invoke('ai_source_writing', { topic, dirPath, ...aiArgs({ purpose, ...endpoint }) });
export const aiKnowledgeHealth = (dirPath) => invoke('ai_knowledge_health', { dirPath });
export const aiOrganizeSuggestions = (dirPath) => invoke('ai_organize_suggestions', { dirPath });
export const aiTopicMap = (topic, dirPath) => invoke('ai_topic_map', { topic, dirPath });
export const aiMemoryProfile = (dirPath) => invoke('ai_memory_profile', { dirPath });
export const aiGraphInsights = (dirPath) => invoke('ai_graph_insights', { dirPath });
export const aiGraphAiReport = (dirPath) => invoke('ai_graph_ai_report', { dirPath });
export const aiRecordSnapshot = (dirPath) => invoke('ai_record_snapshot', { dirPath });
export const aiGetGrowthTrend = (days) => invoke('ai_get_growth_trend', aiArgs({ days }));
export const aiLinkCreateJob = ({ scopePath, expectedRoot, model, baseUrl, automatic = false }) =>
  invoke('ai_link_create_job', { automatic, expectedRoot, ...aiArgs({ scopePath, model, baseUrl }) });
export const aiLinkStep = (jobId, endpoint) => invoke('ai_link_step', { jobId, ...aiArgs({ ...endpoint }) });
export const aiLinkControl = (jobId, action, extraRequests = 0) => invoke('ai_link_control', { jobId, action, extraRequests });
export const aiLinkDashboard = () => invoke('ai_link_dashboard');
export const aiLinkSaveOptions = (value) => invoke('ai_link_save_options', { value });
export const aiLinkIgnore = (jobId, suggestionId) => invoke('ai_link_ignore', { jobId, suggestionId });
export const aiLinkUnignore = (sourceKey, targetKey) => invoke('ai_link_unignore', { sourceKey, targetKey });
export const aiPreviewLinks = (scopePath, offset, endpoint) => invoke('ai_preview_links', aiArgs({ scopePath, offset, ...endpoint }));
export const aiApplyLinks = (planId, suggestionIds) => invoke('ai_apply_links', { planId, suggestionIds });
export const aiUndoLinks = (undoId) => invoke('ai_undo_links', { undoId });
USED_COMMANDS.push('ai_chat', 'ai_search', 'ai_morning_briefing', 'ai_build_embeddings', 'ai_knowledge_search',
  'ai_vector_search', 'ai_knowledge_answer', 'ai_ask_selected_notes', 'ai_source_writing', 'ai_knowledge_health',
  'ai_organize_suggestions', 'ai_topic_map', 'ai_memory_profile', 'ai_graph_insights', 'ai_graph_ai_report',
  'ai_record_snapshot', 'ai_get_growth_trend', 'ai_link_create_job', 'ai_link_step', 'ai_link_control',
  'ai_link_dashboard', 'ai_link_save_options', 'ai_link_ignore', 'ai_link_unignore', 'ai_preview_links',
  'ai_apply_links', 'ai_undo_links');

// ---- Export, import, mind maps, reading and text recognition ----
export const renderNotePdf = (request) => invoke('render_note_pdf', { request });
export const savePdfExports = (items, dir) => invoke('save_pdf_exports', { items, exportDir: dir.path, targetGrant: dir.grant });
export const exportPublishBundle = (html, title, sourceNotePath) =>
  invoke('export_publish_bundle', sourceNotePath ? { html, title, sourceNotePath } : { html, title });
export const prepareNotesArchive = (root, paths) => invoke('prepare_notes_archive', paths ? { root, paths } : { root });
export const saveNotesArchive = (token, target) =>
  invoke('save_notes_archive', { token, targetPath: target.path, targetGrant: target.grant });
export const stageNotesArchive = (granted) => invoke('stage_notes_archive', { sourcePath: granted.path, sourceGrant: granted.grant });
export const discardNotesArchive = (token) => invoke('discard_notes_archive', { token });
export const importLocalNotesArchive = (root, token) => invoke('import_local_notes_archive', { root, token });
export const importNotesFromZip = (granted) => invoke('import_notes_from_zip', { sourcePath: granted.path, sourceGrant: granted.grant });
export const listMindMaps = () => invoke('list_mind_maps');
export const createMindMap = (title, content) => invoke('create_mind_map', { title, content });
export const readMindMap = (filePath) => invoke('read_mind_map', { filePath });
export const writeMindMap = (filePath, content) => invoke('write_mind_map', { filePath, content });
export const importMindMap = (granted) => invoke('import_mind_map', { sourcePath: granted.path, sourceGrant: granted.grant });
export const importExternalMindMap = (granted) =>
  invoke('import_external_mind_map', { sourcePath: granted.path, sourceGrant: granted.grant });
export const readNotePreview = (filePath) => invoke('read_note_preview', { filePath });
export const readNoteImageDisplay = (notePath, source) => invoke('read_note_image_display', { notePath, source });
export const fetchExportNoteImage = (notePath, source) => invoke('fetch_export_note_image', { notePath, source });
export const listOcrResources = (notesDir) => invoke('list_ocr_resources', { notesDir });
export const readOcrResource = (resourcePath, notesDir) => invoke('read_ocr_resource', { resourcePath, notesDir });
export const saveOcrResult = (input) => invoke('save_ocr_result', { input });
export const saveOcrError = (mark, errorMessage) => invoke('save_ocr_error', { ...mark, errorMessage });
export const saveOcrIgnored = (mark, reason) => invoke('save_ocr_ignored', { ...mark, reason });
export const listOcrFailures = (notesDir) => invoke('list_ocr_failures', { notesDir });
export const searchOcrText = (query) => invoke('search_ocr_text', { query });
export const getOcrIndexStatus = (notesDir) => invoke('get_ocr_index_status', { notesDir });
export const clearOcrIndex = () => invoke('clear_ocr_index');
export const listDocumentResources = (expectedRoot) => invoke('list_document_resources', { expectedRoot });
export const indexDocumentResource = (args) => invoke('index_document_resource', args);
export const resetDocumentIndex = (expectedRoot) => invoke('reset_document_index', { expectedRoot });
USED_COMMANDS.push('render_note_pdf', 'save_pdf_exports', 'export_publish_bundle', 'prepare_notes_archive',
  'save_notes_archive', 'stage_notes_archive', 'discard_notes_archive', 'import_local_notes_archive',
  'import_notes_from_zip', 'list_mind_maps', 'create_mind_map', 'read_mind_map', 'write_mind_map', 'import_mind_map',
  'import_external_mind_map', 'read_note_preview', 'read_note_image_display', 'fetch_export_note_image',
  'list_ocr_resources', 'read_ocr_resource', 'save_ocr_result', 'save_ocr_error', 'save_ocr_ignored',
  'list_ocr_failures', 'search_ocr_text', 'get_ocr_index_status', 'clear_ocr_index', 'list_document_resources',
  'index_document_resource', 'reset_document_index');
// ---- end of export, import, mind maps, reading and text recognition ----

// ---- capture: web clips, the browser extension, the local API and the hand-over queue ----
const given = (o) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined && v !== null && v !== ''));
export const clipWebPage = ({ url, dirPath, folder, title, tags, selectedText, content, metadata }) =>
  invoke('clip_web_page', { url, dirPath, ...given({ folder, title, selectedText, content, metadata }), ...(tags?.length ? { tags } : {}) });
export const listWebClips = (notesDir) => invoke('list_web_clips', { notesDir });
export const revealBrowserExtension = () => invoke('reveal_browser_extension');
export const consumeCliActions = () => invoke('consume_cli_actions');
// A folder of the notes root with its parents, kept when it is there already.
export const ensureDirectory = (dirPath) => invoke('create_directory', { dirPath });
export const startLocalApi = (notesDir) => invoke('start_local_api', { notesDir });
export const stopLocalApi = () => invoke('stop_local_api');
export const getLocalApiStatus = () => invoke('get_local_api_status');
export const getLocalApiPairingToken = () => invoke('get_local_api_pairing_token');
export const rotateLocalApiPairingToken = (notesDir) => invoke('rotate_local_api_pairing_token', { notesDir });
USED_COMMANDS.push('clip_web_page', 'list_web_clips', 'reveal_browser_extension', 'consume_cli_actions',
  'start_local_api', 'stop_local_api', 'get_local_api_status', 'get_local_api_pairing_token',
  'rotate_local_api_pairing_token');
// ---- end of capture ----
// ---- WeChat: chat archives, the share inbox and the collection server ----
export const prepareWechatChatImport = (id, granted, expectedRoot) =>
  invoke('prepare_wechat_chat_import', { id, file: { path: granted.path, grant: granted.grant }, expectedRoot });
export const commitWechatChatImport = (id, chatName, folder) => invoke('commit_wechat_chat_import', { id, chatName, folder });
export const cancelWechatChatImport = (id) => invoke('cancel_wechat_chat_import', { id });
export const listWechatShareInbox = () => invoke('list_wechat_share_inbox');
export const prepareWechatShareImport = (id, batchId, itemId, expectedRoot) =>
  invoke('prepare_wechat_share_import', { id, batchId, itemId, expectedRoot });
export const wechatNativeShareStatus = () => invoke('wechat_native_share_status');
export const createWechatInboxPairing = (serverUrl, deviceName) => invoke('create_wechat_inbox_pairing', { serverUrl, deviceName });
export const createWechatInboxDevicePairing = (serverUrl) => invoke('create_wechat_inbox_device_pairing', { serverUrl });
export const getWechatInboxStatus = (serverUrl) => invoke('get_wechat_inbox_status', { serverUrl });
export const pullWechatInbox = (serverUrl, cursor) =>
  invoke('pull_wechat_inbox', cursor === undefined || cursor === null ? { serverUrl } : { serverUrl, cursor });
export const acknowledgeWechatInboxItem = (serverUrl, itemId) => invoke('acknowledge_wechat_inbox_item', { serverUrl, itemId });
export const unbindWechatInbox = (serverUrl) => invoke('unbind_wechat_inbox', { serverUrl });
export const downloadWechatInboxAttachment = (serverUrl, itemId, attachmentId, fileName) =>
  invoke('download_wechat_inbox_attachment', { serverUrl, itemId, attachmentId, fileName });
USED_COMMANDS.push('prepare_wechat_chat_import', 'commit_wechat_chat_import', 'cancel_wechat_chat_import',
  'list_wechat_share_inbox', 'prepare_wechat_share_import', 'wechat_native_share_status', 'create_wechat_inbox_pairing',
  'create_wechat_inbox_device_pairing', 'get_wechat_inbox_status', 'pull_wechat_inbox', 'acknowledge_wechat_inbox_item',
  'unbind_wechat_inbox', 'download_wechat_inbox_attachment');
// ---- end of WeChat ----
// ---- Microsoft: OneNote and Microsoft 365 imports, Outlook notes ----
const withCloud = (o, cloud) => (cloud && cloud !== 'global' ? { ...o, cloud } : o);
export const onenoteGetDeviceCode = (clientId, cloud) => invoke('onenote_get_device_code', withCloud({ clientId, clientSecret: '' }, cloud));
export const onenotePollToken = (clientId, deviceCode, cloud) =>
  invoke('onenote_poll_token', withCloud({ clientId, clientSecret: '', deviceCode }, cloud));
export const onenoteListLibrary = (accessToken, cloud) => invoke('onenote_list_library', withCloud({ accessToken }, cloud));
export const importOnenoteSections = (accessToken, sectionIds, cloud) =>
  invoke('import_onenote_sections', withCloud({ accessToken, sectionIds }, cloud));
export const importMicrosoft365 = (accessToken, kinds, cloud) => invoke('import_microsoft365', withCloud({ accessToken, kinds }, cloud));
export const outlookNotesLogin = (clientId, compatibility) => invoke('outlook_notes_login', { clientId, compatibility: !!compatibility });
export const outlookNotesPoll = (sessionId) => invoke('outlook_notes_poll', { sessionId });
export const outlookNotesCancelLogin = () => invoke('outlook_notes_cancel_login');
export const outlookNotesLogout = () => invoke('outlook_notes_logout');
export const outlookNotesSetEnabled = (enabled) => invoke('outlook_notes_set_enabled', { enabled });
export const outlookNotesStatus = () => invoke('outlook_notes_status');
export const outlookNotesSync = () => invoke('outlook_notes_sync', { automatic: false, allowWrites: true });
export const outlookNotesDiagnose = () => invoke('outlook_notes_diagnose');
export const outlookNotesNoteDates = (filePath) => invoke('outlook_notes_note_dates', { filePath });
USED_COMMANDS.push('onenote_get_device_code', 'onenote_poll_token', 'onenote_list_library', 'import_onenote_sections',
  'import_microsoft365', 'outlook_notes_login', 'outlook_notes_poll', 'outlook_notes_cancel_login', 'outlook_notes_logout',
  'outlook_notes_set_enabled', 'outlook_notes_status', 'outlook_notes_sync', 'outlook_notes_diagnose', 'outlook_notes_note_dates');
// ---- end of Microsoft ----
// ---- large libraries: the first rows of a listing ----
export const listNotesHead = (dirPath, limit) => invoke('list_notes', { dirPath, limit });
// ---- end of large libraries ----
