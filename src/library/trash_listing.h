// The trash entries of one notes root, newest first (by the moment they name,
// so texts written in different forms still sort by time).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::trash_listing {

struct TrashListing {
  std::string id;
  std::string title;  // the original file or folder name
  std::string original_path;
  std::string kind;
  std::string deleted_at;
};
void to_json(Json& j, const TrashListing& t);

// A failure to prepare throws "获取回收站列表失败: <text>"; one while reading, the DbError.
std::vector<TrashListing> list_trash(db::Connection& conn, const std::filesystem::path& notes_root);

}  // namespace quillora::trash_listing
