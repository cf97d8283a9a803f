/*
 * Converts LinkOptions to and from JSON and keeps one row per notes root in ai_link_settings.
 * Loading passes the stored text through the strict parser into options_from_json, which leaves
 * the bounds unchecked; a caller that saves therefore runs normalize_link_options first and hands
 * its result to store_link_options. Load and store derive the row key from the root in the same
 * way, so both must be given the same path.
 */
#include "ai/links/options.h"

#include <algorithm>
#include <array>

#include "access/path_policy.h"
#include "ai/links/records.h"
#include "core/path_text.h"
#include "core/text.h"
#include "db/connection.h"
#include "db/transaction.h"

namespace quillora::ai::links {

namespace fs = std::filesystem;

namespace {
// Members are read by their index in this list, so its order must match the field numbers in
// options_from_json.
constexpr std::array<std::string_view, 5> kKeys = {"auto_enabled", "excluded_paths", "embedding_enabled",
                                                    "embedding_model", "request_limit"};
}  // namespace

void to_json(Json& j, const LinkOptions& o) {
  j = Json::object();
  j["auto_enabled"] = o.auto_enabled;
  j["excluded_paths"] = o.excluded_paths;
  j["embedding_enabled"] = o.embedding_enabled;
  j["embedding_model"] = o.embedding_model;
  j["request_limit"] = o.request_limit;
}

LinkOptions options_from_json(const Json& j) {
  RecordReader r(j, "LinkOptions", std::span<const std::string_view>(kKeys), 0);
  LinkOptions o;
  // The presence test comes first because the typed getters throw on an absent member; skipping
  // them leaves the default in place.
  if (r.field(0)) o.auto_enabled = r.boolean(0);
  if (const Json* paths = r.field(1)) {
    if (!paths->is_array()) throw json::invalid_type(*paths, "a sequence");
    o.excluded_paths.clear();
    for (const auto& p : *paths) o.excluded_paths.push_back(json::as_string(p));
  }
  if (r.field(2)) o.embedding_enabled = r.boolean(2);
  if (r.field(3)) o.embedding_model = r.string(3);
  if (r.field(4)) o.request_limit = r.u64(4);
  return o;
}

LinkOptions parse_link_options(std::string_view text) {
  const auto doc = json::parse_document(text);
  return doc.read([](const Json& v) { return options_from_json(v); });
}

std::string options_text(const LinkOptions& o) { return Json(o).dump(); }

LinkOptions load_link_options(db::Connection& conn, const fs::path& root) {
  std::optional<std::string> stored;
  db::translate_errors([&] {
    auto stmt = conn.prepare_cached("SELECT value FROM ai_link_settings WHERE root=?1");
    stmt->bind(1, path_text::path_to_text(root));
    if (stmt->executeStep()) stored = db::column_text(*stmt, 0);
  });
  // Only a missing row gives the defaults; a stored text that does not parse throws.
  if (!stored) return LinkOptions{};
  return parse_link_options(*stored);
}

// Empty segments are kept: "a//b" gives "a", "", "b" and "a/" gives "a", "".
// normalize_link_options relies on this to refuse leading, doubled and trailing separators.
std::vector<std::string> excluded_segments(std::string_view entry) {
  std::vector<std::string> out;
  std::string current;
  for (char c : entry) {
    if (c == '/' || c == '\\') {
      out.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  out.push_back(std::move(current));
  return out;
}

namespace {

// A drive path needs its own test: "C:\a" splits into "C:" and "a", which the segment checks would
// let through.
bool is_windows_absolute(std::string_view e) {
  if (e.size() >= 3 && ((e[0] >= 'A' && e[0] <= 'Z') || (e[0] >= 'a' && e[0] <= 'z')) && e[1] == ':' &&
      (e[2] == '\\' || e[2] == '/'))
    return true;
  return e.starts_with("\\\\") || e.starts_with("//");
}

}  // namespace

LinkOptions normalize_link_options(const path_policy::PathPolicy& policy, const fs::path& root, LinkOptions o) {
  if (o.request_limit < 1 || o.request_limit > kMaxRequestLimit) throw Error(std::string(kOptionsOutOfRange));
  if (text::trim_white_space(o.embedding_model).empty()) throw Error(std::string(kOptionsOutOfRange));
  if (o.embedding_model.size() > kMaxEmbeddingModelBytes) throw Error(std::string(kOptionsOutOfRange));
  if (o.excluded_paths.size() > kMaxExcludedPaths) throw Error(std::string(kOptionsOutOfRange));
  for (const auto& entry : o.excluded_paths) {
    if (entry.empty() || is_windows_absolute(entry)) throw Error(std::string(kExcludedNotRelative));
    const auto segments = excluded_segments(entry);
    // Joining by segment makes "a\b" and "a/b" the same path on every platform. The resolved
    // result is discarded; the call matters for what it throws.
    fs::path joined = root;
    for (const auto& s : segments) {
      if (s.empty() || s == "." || s == "..") throw Error(std::string(kExcludedNotRelative));
      joined /= s;
    }
    (void)policy.resolve_in_root(joined);
  }
  // Sorting puts duplicates side by side for unique, and makes the stored order canonical, so
  // merely reordering the entries does not count as a change in store_link_options.
  std::sort(o.excluded_paths.begin(), o.excluded_paths.end());
  o.excluded_paths.erase(std::unique(o.excluded_paths.begin(), o.excluded_paths.end()), o.excluded_paths.end());
  return o;
}

void store_link_options(db::Connection& conn, const fs::path& root, const LinkOptions& o) {
  // Read before the upsert, or the comparison below would see the new row and discard nothing.
  const LinkOptions previous = load_link_options(conn, root);
  const std::string key = path_text::path_to_text(root);
  db::translate_errors([&] {
    db::Transaction tx(conn);
    {
      auto stmt = conn.prepare_cached(
          "INSERT INTO ai_link_settings(root,value) VALUES(?1,?2) ON CONFLICT(root) DO UPDATE SET "
          "value=excluded.value");
      stmt->bind(1, key);
      stmt->bind(2, options_text(o));
      stmt->exec();
    }
    if (!(previous == o)) {
      std::vector<std::string> deletes = {"DELETE FROM ai_link_jobs WHERE root=?1",
                                          "DELETE FROM ai_link_auto_cache WHERE root=?1"};
      // Vectors depend on the model, so a change to another option keeps them.
      if (previous.embedding_model != o.embedding_model) deletes.push_back("DELETE FROM ai_link_vectors WHERE root=?1");
      for (const auto& sql : deletes) {
        auto stmt = conn.prepare_cached(sql);
        stmt->bind(1, key);
        stmt->exec();
      }
    }
    tx.commit();
  });
}

}  // namespace quillora::ai::links
