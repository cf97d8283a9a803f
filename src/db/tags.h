// Tags and their links to notes: the tag-name rule, finding, creating and
// renaming tags, linking a note, and the listings of tags.
//
// Runs on a connection its caller has locked and never begins or ends a
// transaction; the writes need the writer connection. Failures come back as
// DbError; names are bound, and tag names compare ignoring ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::db {

inline constexpr const char* kDefaultTagColor = "#6366f1";

struct Tag {
  std::int64_t id = 0;
  std::string name;
  std::string color;
};

struct NoteTag {
  std::string note_id;
  Tag tag;
};

struct TagCount {
  std::int64_t tag_id = 0;
  std::int64_t count = 0;
};

void to_json(Json& j, const Tag& v);

}  // namespace quillora::db

namespace quillora::db::queries {

// Trimmed, leading "#" removed, at most two non-empty "/" levels.
std::optional<std::string> normalize_tag_name(std::string_view name);
// Existing tag of that name (ASCII case ignored) or a new one; an invalid
// name is the invalid-query error.
Tag find_or_create_tag(Connection& conn, std::string_view name, const std::string& color);
// Invalid name, or a name another tag holds (ASCII case ignored), is the
// invalid-query error and changes nothing.
void rename_tag_row(Connection& conn, std::int64_t tag_id, std::string_view name,
                    const std::string& color);
void add_note_tag(Connection& conn, const std::string& note_id, std::int64_t tag_id);
std::vector<Tag> list_tags(Connection& conn);
std::vector<Tag> note_tags_of(Connection& conn, const std::string& note_id);
// The tags of notes out of the trash.
std::vector<NoteTag> all_note_tags(Connection& conn);
// How many notes out of the trash hold each tag, most first.
std::vector<TagCount> tag_note_counts(Connection& conn);

}  // namespace quillora::db::queries
