// One page of the table view of the library's active notes, searched,
// filtered, sorted and paged inside the database, with the page's tags and
// the library totals.
//
// Every value is a bound parameter; the only run-time pieces of the statement
// text are the ordering expression and the direction, both chosen from fixed
// lists. The search folds case the same way on both sides: the search text
// and the searched columns go through the full Unicode lower case (a function
// registered on the connection). Time filters and time sorting compare the
// moments (julianday), not the stored texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/connection.h"
#include "db/listings.h"
#include "db/tags.h"

namespace quillora::db::table_view {

struct Query {
  std::string root_path;
  std::string query;
  std::string sort_key;  // title, file_path, word_count, created_at; anything else updated_at
  std::string sort_dir;  // "asc" in any case; anything else descending
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;  // clamped to 25–100
  std::optional<std::uint32_t> recent_days;
  bool pinned_only = false;
  std::optional<std::int64_t> tag_id;
  std::optional<std::string> status;
};

struct Row {
  NoteMeta meta;
  std::vector<Tag> tags;
  std::string status;  // active, draft, done or unset
};

struct Page {
  std::vector<Row> rows;
  std::int64_t total = 0;  // matching rows over all pages
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
  std::int64_t total_notes = 0;
  std::int64_t pinned_notes = 0;
  std::int64_t total_words = 0;
  double elapsed_ms = 0;
};
void to_json(Json& j, const Page& page);

// Database failures throw quillora::Error naming the step.
Page query_page(Connection& conn, const Query& q);

}  // namespace quillora::db::table_view
