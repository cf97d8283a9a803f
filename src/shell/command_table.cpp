/*
 * Joins the command groups of the subsystems into one table, built on first use and shared from
 * then on. Each group function supplies its own entries, which are moved into a single list and
 * handed to the CommandTable. Dispatch looks names up here when the AppState carries no table of
 * its own, so a command whose group is not joined below is then answered as not found.
 */
#include "shell/command_table.h"

#include "commands/ai/assistant_commands.h"
#include "commands/ai/knowledge_commands.h"
#include "commands/ai/link_commands.h"
#include "commands/app_lock_commands.h"
#include "commands/db_commands.h"
#include "commands/db_commands_index.h"
#include "commands/document_commands.h"
#include "commands/file_commands.h"
#include "commands/file_commands_bulk.h"
#include "commands/file_commands_graph_import.h"
#include "commands/outlook_notes_commands.h"
#include "commands/file_commands_listing.h"
#include "commands/browser_extension.h"
#include "commands/cloud_auth_commands.h"
#include "commands/archive_export_commands.h"
#include "commands/archive_handover.h"
#include "commands/archive_import_commands.h"
#include "commands/export_html_commands.h"
#include "commands/export_image_fetch_commands.h"
#include "commands/file_commands_resources.h"
#include "commands/file_commands_trash.h"
#include "commands/file_commands_write.h"
#include "commands/note_import_commands.h"
#include "commands/index_watcher.h"
#include "commands/mindmap_file_commands.h"
#include "commands/mindmap_import_commands.h"
#include "commands/onedrive_migration_commands.h"
#include "commands/ocr_commands.h"
#include "commands/path_commands.h"
#include "commands/pdf_export_commands.h"
#include "commands/publish_bundle_commands.h"
#include "commands/reading_commands.h"
#include "commands/selected_files.h"
#include "commands/support_commands.h"
#include "commands/sync_commands.h"
#include "commands/sync_watch_commands.h"
#include "commands/web_clip_commands.h"
#include "commands/wechat_commands.h"
#include "shell/local_api_control.h"
#include "shell/shell_commands.h"

namespace quillora::shell {

using bridge::CommandEntry;
using bridge::CommandTable;

std::shared_ptr<const CommandTable> program_command_table() {
  // The first call runs the lambda; C++ makes other threads that arrive meanwhile wait for it, and
  // a throw leaves the table unbuilt so that the next call tries again. Later calls only copy the
  // pointer. Queued jobs in dispatch keep raw pointers to entries, which stay valid because this
  // static holds on to the table.
  static const std::shared_ptr<const CommandTable> table = [] {
    // Entries keep the order of the groups and, inside a group, the group's own order. Nothing
    // here looks for a name that two groups share; both entries are passed on.
    std::vector<CommandEntry> all;
    // One group per line, in subsystem order.
    for (auto group : {
             // The braces form an initializer list, so the groups are all built before the loop
             // starts and must have the same type. Its elements are const, which is why the loop
             // takes each group by value: the move then empties that copy, while a const reference
             // would make it copy every entry.
             shell_commands(),
             local_api_commands(),
             commands::path_commands(),
             commands::support_commands(),
             commands::app_lock_commands(),
             commands::db_commands(),
             commands::db_tag_commands(),
             commands::db_history_commands(),
             commands::db_maintenance_commands(),
             commands::db_view_commands(),
             commands::db_conflict_commands(),
             commands::db_index_commands(),
             commands::index_watcher_commands(),
             commands::ocr_commands(),
             commands::document_commands(),
             commands::file_commands(),
             commands::file_listing_commands(),
             commands::file_trash_commands(),
             commands::file_resource_commands(),
             commands::browser_extension_commands(),
             commands::export_html_commands(),
             commands::archive_export_commands(),
             commands::archive_import_commands(),
             commands::archive_handover_commands(),
             commands::reading_commands(),
             commands::pdf_export_commands(),
             commands::export_image_fetch_commands(),
             commands::selected_files_commands(),
             commands::mindmap::mindmap_commands(),
             commands::mindmap::mindmap_import_commands(),
             commands::file_write_commands(),
             commands::file_bulk_commands(),
             commands::import_commands(),
             commands::graph_import_commands(),
             commands::outlook_notes_commands(),
             commands::publish_commands(),
             commands::sync_commands(),
             commands::sync_watch_commands(),
             commands::cloud_auth_commands(),
             commands::onedrive_migration_commands(),
             commands::ai_commands::ai_assistant_commands(),
             commands::ai_commands::ai_knowledge_commands(),
             commands::ai_commands::links::links_commands(),
             commands::web_clip_commands(),
             commands::wechat_commands(),
         })
      for (auto& entry : group) all.push_back(std::move(entry));
    return std::make_shared<const CommandTable>(std::move(all));
  }();
  return table;
}

}  // namespace quillora::shell
