#include "commands/web_clip_commands.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "clip/library_clip.h"
#include "clip/page_content.h"
#include "clip/requests.h"
#include "clip/site_rules.h"
#include "commands/db_commands_frame.h"
#include "commands/file_commands_frame.h"
#include "core/path_text.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "db/connection.h"
#include "db/note_paths.h"
#include "bridge/command_args.h"
#include "access/path_policy.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr std::size_t kListFieldChars = 500;
constexpr std::string_view kListSql =
    "SELECT id, title, file_path, COALESCE(created_at, ''), COALESCE(updated_at, ''), COALESCE(content, ''), "
    "COALESCE(metadata, '{}')\n             FROM notes WHERE is_trashed = FALSE ORDER BY updated_at DESC";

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
    try {
      input.metadata = clip::read_metadata_input(*meta);
    } catch (const json::ParseError& e) {
      throw bridge::ArgumentError(bridge::invalid_args_text(ctx.name, "metadata", e.description()));
    }
  }
  // The notes folder must be the root or a folder inside it.
  const auto policy = file_frame::policy_of(ctx);
  input.dir_path = file_frame::ensure_directory(*policy, fs::path(dir));
  auto& db = db_frame::db_of(ctx);
  const auto settings = clip::web_clip_settings();
  clip::WebClipResult result = clip_web_page_core(input, *settings, ctx.stop);
  {
    auto& cell = *db.writer;
    std::lock_guard lock(cell.mutex);
    result.id = clip::record_clip_note(*cell.connection, result);
  }
  return db_frame::ordered(result);
}

std::optional<std::string> member_text(const Json* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto it = object->find(std::string(key));
  if (it == object->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json list_web_clips(CommandContext& ctx, const Json& args) {
  const auto notes_dir = bridge::required_arg<std::string>(ctx, args, "notesDir");
  auto& db = db_frame::db_of(ctx);
  const std::string folder_form = clip_compare_path(notes_dir);
  Json items = Json::array();
  auto& cell = *db.writer;
  std::lock_guard lock(cell.mutex);
  std::optional<db::CachedStatement> stmt;
  try {
    stmt.emplace(cell.connection->prepare_cached(std::string(kListSql)));
  } catch (const SQLite::Exception& e) {
    throw Error("读取网页采集记录失败: " + error_text::sqlite(e));
  } catch (const std::exception& e) {
    throw Error(std::string("读取网页采集记录失败: ") + e.what());
  }
  try {
    while ((*stmt)->executeStep()) {
      std::array<std::string, 7> col;
      for (int i = 0; i < 7; ++i) col[static_cast<std::size_t>(i)] = db::column_text(**stmt, i);
      const auto& [id, title, file_path, created_at, updated_at, content, metadata_text] = col;
      if (!folder_form.empty()) {
        const std::string row_form = clip_compare_path(file_path);
        if (row_form != folder_form && !(row_form.size() > folder_form.size() &&
                                         row_form.compare(0, folder_form.size(), folder_form) == 0 &&
                                         row_form[folder_form.size()] == '/')) {
          continue;
        }
      }
      Json metadata = clip::parse_page_json(metadata_text).value_or(Json::object());
      const Json* web_clip = nullptr;
      if (metadata.is_object()) {
        const auto it = metadata.find("web_clip");
        if (it != metadata.end()) web_clip = &*it;
      }
      std::string lowered_path = file_path;
      for (char& c : lowered_path) {
        if (c == '\\') c = '/';
      }
      lowered_path = text::to_lower_full(lowered_path);
      const bool is_clip = web_clip != nullptr || lowered_path.find("/网页采集/") != std::string::npos ||
                           content.find(clip::kClipMarker) != std::string::npos;
      if (!is_clip) continue;
      const auto stored = [&](std::string_view key) { return member_text(web_clip, key); };
      const auto cut = [&](std::string_view key) {
        return clip::truncate_chars(stored(key), kListFieldChars);
      };
      const auto header = [&](std::string_view key) { return clip_header_value(content, key); };
      OrderedJson item;
      item["id"] = id;
      item["title"] = title;
      item["filePath"] = path_text::path_to_text(fs::path(file_path));
      item["createdAt"] = created_at;
      item["updatedAt"] = updated_at;
      item["sourceUrl"] = stored("source_url").or_else([&] { return header("来源"); }).value_or("");
      item["clippedAt"] = stored("clipped_at").or_else([&] { return header("采集时间"); }).value_or(updated_at);
      item["captureMode"] = stored("capture_mode").or_else([&] { return header("采集方式"); }).value_or("article");
      item["author"] = optional_json(cut("author").or_else([&] { return header("作者"); }));
      item["publishedAt"] = optional_json(cut("published_at").or_else([&] { return header("发布时间"); }));
      item["description"] = optional_json(cut("description"));
      item["siteName"] = optional_json(cut("site_name"));
      items.push_back(std::move(item));
    }
  } catch (const SQLite::Exception& e) {
    throw Error(error_text::sqlite(e));
  }
  return items;
}

}  // namespace

std::string clip_compare_path(std::string_view path) {
  std::string s = text::trim_white_space(path);
  while (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::optional<std::string> clip_header_value(std::string_view note_text, std::string_view key) {
  const std::string prefix = "> " + std::string(key) + ":";
  std::size_t pos = 0;
  while (pos <= note_text.size()) {
    const auto nl = note_text.find('\n', pos);
    const std::string line = text::trim_white_space(
        note_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? note_text.size() + 1 : nl + 1;
    if (line.rfind(prefix, 0) != 0) continue;
    if (auto v = clip::truncate_chars(line.substr(prefix.size()), kListFieldChars)) return v;
  }
  return std::nullopt;
}

std::vector<CommandEntry> web_clip_commands() {
  return {
      {"clip_web_page", CommandMode::Network, clip_web_page},
      {"list_web_clips", CommandMode::Sync, list_web_clips},
  };
}

}  // namespace quillora::commands
