/*
 * Turns a web page into a clip note and lists the clip notes already recorded. A clip reads its
 * arguments, has the notes folder checked, makes the clip and then stores a record of it, so a bad
 * argument or a refused folder ends the command before the clip is made. Both handlers go through
 * the database writer cell and hold its mutex only while they use the connection.
 */
#include "commands/web_clip_commands.h"

#include <mutex>

#include "clip/clip_listing.h"
#include "clip/library_clip.h"
#include "clip/page_content.h"
#include "clip/requests.h"
#include "commands/db_commands_frame.h"
#include "commands/file_commands_frame.h"
#include "core/error.h"
#include "bridge/command_args.h"
#include "access/path_policy.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

Json clip_web_page(CommandContext& ctx, const Json& args) {
  clip::ClipInput input;
  input.url = bridge::required_arg<std::string>(ctx, args, "url");
  const auto dir = bridge::required_arg<std::string>(ctx, args, "dirPath");
  input.folder = bridge::optional_arg<std::string>(ctx, args, "folder");
  input.title = bridge::optional_arg<std::string>(ctx, args, "title");
  input.tags = bridge::optional_arg<std::vector<std::string>>(ctx, args, "tags").value_or(std::vector<std::string>{});
  input.selected_text = bridge::optional_arg<std::string>(ctx, args, "selectedText");
  input.content = bridge::optional_arg<std::string>(ctx, args, "content");
  if (const auto meta = bridge::optional_arg<Json>(ctx, args, "metadata")) {
    // Metadata that was sent but cannot be parsed becomes an argument error naming this command
    // and the "metadata" field. Absent metadata leaves the input's field as it was constructed.
    try {
      input.metadata = clip::read_metadata_input(*meta);
    } catch (const json::ParseError& e) {
      throw bridge::ArgumentError(bridge::invalid_args_text(ctx.name, "metadata", e.description()));
    }
  }
  // The notes folder must be the root or a folder inside it.
  const auto policy = file_frame::policy_of(ctx);
  // The clip uses the path this check returns, not the raw dirPath text.
  input.dir_path = file_frame::ensure_directory(*policy, fs::path(dir));
  auto& db = db_frame::db_of(ctx);
  const auto settings = clip::web_clip_settings();
  clip::WebClipResult result = clip_web_page_core(input, *settings, ctx.stop);
  {
    auto& cell = *db.writer;
    // The clip is finished before the lock is taken, so other users of the writer connection do
    // not wait for the page.
    std::lock_guard lock(cell.mutex);
    // The reply carries this id, so the note must be recorded before the result is turned into
    // JSON.
    result.id = clip::record_clip_note(*cell.connection, result);
  }
  return db_frame::ordered(result);
}

// A missing value becomes JSON null, so its key is still present in the item.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json list_web_clips(CommandContext& ctx, const Json& args) {
  const auto notes_dir = bridge::required_arg<std::string>(ctx, args, "notesDir");
  auto& cell = *db_frame::db_of(ctx).writer;
  std::vector<clip::ClipListing> clips;
  {
    // The lock covers the query alone; the JSON is built from the local rows after it is released.
    std::lock_guard lock(cell.mutex);
    clips = clip::list_clip_notes(*cell.connection, notes_dir);
  }
  Json items = Json::array();
  for (auto& c : clips) {
    OrderedJson item;
    item["id"] = std::move(c.id);
    item["title"] = std::move(c.title);
    item["filePath"] = std::move(c.file_path);
    item["createdAt"] = std::move(c.created_at);
    item["updatedAt"] = std::move(c.updated_at);
    item["sourceUrl"] = std::move(c.source_url);
    item["clippedAt"] = std::move(c.clipped_at);
    item["captureMode"] = std::move(c.capture_mode);
    item["author"] = optional_json(c.author);
    item["publishedAt"] = optional_json(c.published_at);
    item["description"] = optional_json(c.description);
    item["siteName"] = optional_json(c.site_name);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

std::vector<CommandEntry> web_clip_commands() {
  return {
      {"clip_web_page", CommandMode::Network, clip_web_page},
      {"list_web_clips", CommandMode::Sync, list_web_clips},
  };
}

}  // namespace quillora::commands
