/*
 * Connects the clip routine to the notes library. A clip runs with a callback that looks up the
 * resource folder for whatever note path the routine settles on, and its result is then handed to
 * record_clip_note for indexing. The settings live in one process-wide slot that is read and
 * replaced atomically.
 */
#include "clip/library_clip.h"

#include <atomic>
#include <filesystem>

#include "clip/storage.h"
#include "core/error.h"
#include "core/path_text.h"
#include "db/connection.h"
#include "db/note_paths.h"
#include "library/note_index.h"
#include "library/resource_dirs.h"

namespace quillora::clip {
namespace {

namespace fs = std::filesystem;

// Touch the slot only through std::atomic_load and std::atomic_store; plain access would race with
// a concurrent set.
std::shared_ptr<const ClipSettings>& settings_slot() {
  static std::shared_ptr<const ClipSettings> slot;
  return slot;
}

std::shared_ptr<const ClipSettings> current_settings() {
  auto s = std::atomic_load(&settings_slot());
  if (s) return s;
  // Aliasing constructor with an empty owner: the pointer refers to the defaults without ever
  // deleting them.
  return std::shared_ptr<const ClipSettings>(std::shared_ptr<void>(), &default_settings());
}

}  // namespace

WebClipResult clip_web_page_core(const ClipInput& input, const ClipSettings& settings, std::stop_token stop) {
  const ResourceFolderOf folder_of = [](const fs::path& note) -> std::optional<ResourceFolder> {
    const auto dir = resource_dirs::note_resource_dir(note, db::normalize_note_path(path_text::path_to_text(note)));
    if (!dir) return std::nullopt;
    return ResourceFolder{dir->dir, dir->rel};
  };
  return clip_web_page_core(input, settings, folder_of, std::move(stop));
}

std::string record_clip_note(db::Connection& conn, const WebClipResult& result) {
  Json members = Json::object();
  // index_note receives a pointer to members, so it must stay alive until that call returns.
  members["web_clip"] = result.metadata;
  try {
    return note_index::index_note(conn, {result.file_path, result.title, result.content, result.id, &members});
  } catch (const note_index::IndexError& e) {
    switch (e.step) {
      case note_index::Step::links:
        throw Error(std::string("更新双链失败: ") + e.what());
      case note_index::Step::metadata:
        throw Error(std::string("保存网页采集元数据失败: ") + e.what());
      default:
        throw Error(std::string("索引网页采集失败: ") + e.what());
    }
  }
}

std::shared_ptr<const ClipSettings> web_clip_settings() { return current_settings(); }

// Storing null brings the defaults back. Holders of the earlier pointer keep their settings alive.
void set_web_clip_settings(std::shared_ptr<const ClipSettings> settings) {
  std::atomic_store(&settings_slot(), std::move(settings));
}

}  // namespace quillora::clip
