// Note keys ("id:" + index id, else "path:" + the path text as given), the
// ordered pair keys of two notes, and the ignored-pair check against
// ai_link_ignored. IgnoredPairs answers the same question for many pairs of
// one preparation from one read of the root's rows and one key lookup per
// note. Failures are the bare database text.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace quillora::db {
class Connection;
}

namespace quillora::ai::links {

std::string note_key(db::Connection& conn, std::string_view note_path);
std::pair<std::string, std::string> link_pair_keys(db::Connection& conn, std::string_view a, std::string_view b);
bool is_pair_ignored(db::Connection& conn, const std::filesystem::path& root, std::string_view source_path,
                     std::string_view target_path);

// The root's ignored pairs and a cache of note keys, read once.
class IgnoredPairs {
 public:
  IgnoredPairs(db::Connection& conn, const std::filesystem::path& root);
  bool ignored(std::string_view source_path, std::string_view target_path);

 private:
  const std::string& key_of(std::string_view path);
  db::Connection& conn_;
  std::set<std::pair<std::string, std::string>> pairs_;
  std::unordered_map<std::string, std::string> keys_;
};

}  // namespace quillora::ai::links
