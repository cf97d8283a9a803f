// The AI conversation history kept in the index. Database failures throw
// db::DbError; the caller holds the writer connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::ai::conversations {

struct Conversation {
  std::int64_t id = 0;
  std::optional<std::string> note_id;
  std::optional<std::string> title;
  std::string messages;  // the page's own JSON text, kept as given
  std::optional<std::string> model;
  std::string created_at;
  std::string updated_at;
};
void to_json(Json& j, const Conversation& c);

// Most recently updated first, at most `limit`; note_id: only that note's.
// A row that does not read is left out.
std::vector<Conversation> list(db::Connection& conn, const std::optional<std::string>& note_id, int limit);

struct Fields {
  std::optional<std::string> note_id;
  std::optional<std::string> title;
  std::string messages;
  std::optional<std::string> model;
};
// Updates the conversation `id` when it exists, else inserts a new one;
// returns the id written.
std::int64_t save(db::Connection& conn, const Fields& fields, std::optional<std::int64_t> id);

void remove(db::Connection& conn, std::int64_t id);

}  // namespace quillora::ai::conversations
