/*
 * Turns tags and note-to-tag links into portable JSON files and back, and keeps the database's
 * record of those files in step. Tag records and note sidecars both go through guarded_write,
 * which checks that the target lies inside the library, skips unchanged bytes, writes the file,
 * and then stores its state hash and a sync intent. Each file write is handed to the caller's
 * PendingWrites, so files and the surrounding transaction can be settled together. TagSidecarMove
 * covers the remaining case, a sidecar following its note, and undoes itself unless committed.
 */
#include "library/library_metadata.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/durable_file.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/uuid.h"
#include "library/library_paths.h"
#include "library/sync_intents.h"
#include "library/transaction.h"

namespace fs = std::filesystem;
using quillora::note_repository::RepositoryError;

namespace quillora::library_metadata {
namespace {

constexpr std::string_view kNoRows = "Query returned no rows";

// The unsigned test must come first, because is_number_integer() is also true for unsigned values;
// what reaches the second test is negative. 4294967295 is accepted, 4294967296 is out of range,
// and 1.0 is refused as a wrong type.
std::uint32_t read_version(const Json& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xffffffffu) return static_cast<std::uint32_t>(n);
    throw RepositoryError::serialization("version out of range for u32");
  }
  if (v.is_number_integer()) throw RepositoryError::serialization("version must not be negative");
  throw RepositoryError::serialization(std::string("invalid type for version: expected u32, found ") +
                                       v.type_name());
}

std::string read_string(const Json& v, std::string_view member) {
  if (!v.is_string())
    throw RepositoryError::serialization(fmt::format("invalid type for {}: expected a string, found {}",
                                                     member, v.type_name()));
  return v.get<std::string>();
}

bool read_bool(const Json& v, std::string_view member) {
  if (!v.is_boolean())
    throw RepositoryError::serialization(fmt::format("invalid type for {}: expected a boolean, found {}",
                                                     member, v.type_name()));
  return v.get<bool>();
}

// A single element that is not a string refuses the whole array; the error then names the member
// together with the element's type.
std::vector<std::string> read_string_array(const Json& v, std::string_view member) {
  if (!v.is_array())
    throw RepositoryError::serialization(fmt::format("invalid type for {}: expected an array, found {}",
                                                     member, v.type_name()));
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(read_string(e, member));
  return out;
}

std::optional<std::string> read_origin(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return read_string(v, "origin");
}

// The result refers into `obj`, so the parsed value must stay alive while it is used.
const Json& member(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) throw RepositoryError::serialization(fmt::format("missing field `{}`", name));
  return *it;
}

// The cast is needed because isxdigit is undefined for negative values, which bytes of non-ASCII
// text can be where char is signed.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// ------------------------------------------------------------ byte forms

std::string write_tag_file_bytes(const TagFile& f) {
  // Doubled braces are fmt's escape for one brace. Members are written by hand in a fixed order,
  // since a different order or spacing would change the bytes that are compared and hashed
  // elsewhere.
  std::string out = fmt::format("{{\"version\":{},\"id\":", f.version);
  json::append_quoted(out, f.id);
  out += ",\"name\":";
  json::append_quoted(out, f.name);
  out += ",\"color\":";
  json::append_quoted(out, f.color);
  out += f.deleted ? ",\"deleted\":true}" : ",\"deleted\":false}";
  return out;
}

// Tags are written in the order given, so a caller that wants equal bytes for equal sets must sort
// them first. An origin that is not set is left out rather than written as null.
std::string write_note_file_bytes(const NoteFile& f) {
  std::string out = fmt::format("{{\"version\":{},\"note_file\":", f.version);
  json::append_quoted(out, f.note_file);
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < f.tags.size(); ++i) {
    if (i) out += ',';
    json::append_quoted(out, f.tags[i]);
  }
  out += ']';
  if (f.origin) {
    out += ",\"origin\":";
    json::append_quoted(out, *f.origin);
  }
  out += '}';
  return out;
}

// Turns the parser's own exception into a RepositoryError, so that callers have one error type to
// handle.
Json parse_portable_json(std::string_view bytes) {
  try {
    return json::parse_strict(bytes);
  } catch (const json::ParseError& e) {
    throw RepositoryError::serialization(e.what());
  }
}

TagFile read_tag_file(std::string_view bytes) {
  Json v = parse_portable_json(bytes);
  TagFile f;
  // The array form is positional, in the same order as the written members, and must have exactly
  // five elements.
  if (v.is_array()) {
    if (v.size() != 5)
      throw RepositoryError::serialization(fmt::format("invalid length {}, expected 5 elements", v.size()));
    f.version = read_version(v[0]);
    f.id = read_string(v[1], "id");
    f.name = read_string(v[2], "name");
    f.color = read_string(v[3], "color");
    f.deleted = read_bool(v[4], "deleted");
    return f;
  }
  if (!v.is_object())
    throw RepositoryError::serialization(std::string("invalid type: expected a tag record, found ") + v.type_name());
  // In the object form each of the five members is required, null is refused by the type checks,
  // and further members are ignored.
  f.version = read_version(member(v, "version"));
  f.id = read_string(member(v, "id"), "id");
  f.name = read_string(member(v, "name"), "name");
  f.color = read_string(member(v, "color"), "color");
  f.deleted = read_bool(member(v, "deleted"), "deleted");
  return f;
}

namespace {
NoteFile note_file_from_value(const Json& v) {
  NoteFile f;
  if (v.is_array()) {
    if (v.size() != 3 && v.size() != 4)
      throw RepositoryError::serialization(fmt::format("invalid length {}, expected 3 or 4 elements", v.size()));
    f.version = read_version(v[0]);
    f.note_file = read_string(v[1], "note_file");
    f.tags = read_string_array(v[2], "tags");
    // A missing fourth element, a missing "origin" member and a null one all read as no origin.
    if (v.size() == 4) f.origin = read_origin(v[3]);
    return f;
  }
  if (!v.is_object())
    throw RepositoryError::serialization(std::string("invalid type: expected a note tag record, found ") + v.type_name());
  f.version = read_version(member(v, "version"));
  f.note_file = read_string(member(v, "note_file"), "note_file");
  f.tags = read_string_array(member(v, "tags"), "tags");
  if (auto it = v.find("origin"); it != v.end()) f.origin = read_origin(*it);
  return f;
}
}  // namespace

NoteFile read_note_file_bytes(std::string_view bytes) { return note_file_from_value(parse_portable_json(bytes)); }

// ------------------------------------------------------------ paths and rules

fs::path tags_folder(const fs::path& root) { return root / kLibraryFolder / kTagsFolder; }

fs::path tag_file_path(const fs::path& root, std::string_view uid) {
  return tags_folder(root) / (std::string(uid) + ".json");
}

// Only the file name is hashed, so a note moved to another folder keeps its sidecar name, while a
// renamed one needs a new sidecar. The length is fixed whatever the note is called: 15 bytes of
// prefix, 64 hex digits and 5 of suffix make the 84 of kSidecarNameBytes.
fs::path tags_sidecar_path(const fs::path& note) {
  std::string name = text::lossy_utf8(note.filename().native());
  fs::path out = note;
  std::string sidecar = std::string(kSidecarPrefix) + hash::sha256_hex(name) + std::string(kSidecarSuffix);
  // A path that ends in a separator has no file name to replace, so the sidecar goes inside it.
  if (out.has_filename()) out.replace_filename(sidecar);
  else out /= sidecar;
  return out;
}

bool is_sidecar_name(std::string_view n) {
  return own_names::classify(n) == own_names::Kind::tag_sidecar;
}

// The limit counts code points of the name as given, with outer white space included, although a
// name of white space alone is refused. Control characters from both ranges, U+0000 to U+001F and
// U+007F to U+009F, are refused too.
void validate_tag(std::string_view name, std::string_view color) {
  bool ok = !text::trim_white_space(name).empty() && text::code_point_count(name) <= kMaxTagNameChars;
  if (ok)
    for (char32_t c : text::to_u32(name))
      if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) ok = false;
  // The size test comes first, so color[0] and begin() + 1 are valid. "#1a2B3c" passes; the short
  // form "#fff" does not.
  ok = ok && color.size() == 7 && color[0] == '#' &&
       std::all_of(color.begin() + 1, color.end(), is_hex);
  if (!ok) throw RepositoryError::validation(std::string(kTagRuleMessage));
}

std::string sha256_hex(std::string_view bytes) { return hash::sha256_hex(bytes); }

bool is_uuid_text(std::string_view t) { return uuid::parse(t).has_value(); }

// May insert a row although it looks like a lookup, so it needs the writer connection. Ordering by
// uid makes repeated calls agree when a tag has several.
std::string portable_tag_uid(db::Connection& conn, std::int64_t tag_id) {
  return library::sql([&] {
    SQLite::Statement q(conn.sqlite(), "SELECT uid FROM portable_tag_ids WHERE tag_id=?1 ORDER BY uid LIMIT 1");
    q.bind(1, tag_id);
    if (q.executeStep()) return q.getColumn(0).getString();
    std::string uid = uuid::new_v4();
    SQLite::Statement ins(conn.sqlite(), "INSERT INTO portable_tag_ids(uid,tag_id) VALUES (?1,?2)");
    ins.bind(1, uid);
    ins.bind(2, tag_id);
    ins.exec();
    return uid;
  });
}

std::string canonical_path_text(const fs::path& p) { return library::canonical_text(p); }

bool path_within_root(const fs::path& p, const fs::path& root) {
  return library::relative_components(canonical_path_text(root), canonical_path_text(p)).has_value();
}

// ------------------------------------------------------------ writing

void record_metadata_state(db::Connection& conn, const fs::path& file, std::string_view bytes) {
  // The state hash comes from metadata_state_hash, which also takes the connection and path; it is
  // not the plain content hash that guarded_write gives to the sync intent.
  std::string state = metadata_state_hash(conn, file, bytes);
  library::sql([&] {
    SQLite::Statement st(conn.sqlite(), "INSERT OR REPLACE INTO portable_metadata_state(path,hash) VALUES (?1,?2)");
    st.bind(1, canonical_path_text(file));
    st.bind(2, state);
    st.exec();
  });
}

// The highest id counts as the latest intent; nullopt means that none was recorded for this path.
std::optional<std::string> last_intent_operation(db::Connection& conn, std::string_view root_key,
                                                 std::string_view rel_path) {
  return library::sql([&]() -> std::optional<std::string> {
    SQLite::Statement q(conn.sqlite(),
                        "SELECT operation FROM sync_local_intents WHERE root=?1 AND rel_path=?2 "
                        "ORDER BY id DESC LIMIT 1");
    q.bind(1, std::string(root_key));
    q.bind(2, std::string(rel_path));
    if (q.executeStep()) return q.getColumn(0).getString();
    return std::nullopt;
  });
}

namespace {

// Writes `bytes` to `target` unless they are already there, guarding against
// links that lead out of the library, then records state and intent.
void guarded_write(db::Connection& conn, const fs::path& root, const fs::path& target,
                   std::string_view bytes, PendingWrites& pending) {
  fs::path folder = target.parent_path();
  std::error_code ec;
  // The target's folder may not exist yet, so climb to the nearest one that does. On a first tag
  // write this can go from the tags folder up to the library root.
  while (!folder.empty() && !fs::exists(fs::status(folder, ec))) {
    // A file system root is its own parent, so without this test the loop would never end. A
    // relative path runs out to an empty one instead, and both end in the error below.
    if (folder == folder.parent_path()) { folder.clear(); break; }
    folder = folder.parent_path();
  }
  if (folder.empty()) throw RepositoryError::validation("元数据父目录不存在");
  // Both sides are resolved before comparing, because a linked folder can look as if it is under
  // the root by name and still lead elsewhere.
  fs::path real_folder = library::resolve_existing(folder, ec);
  if (ec) throw RepositoryError::io(ec);
  fs::path real_root = library::resolve_existing(root, ec);
  if (ec) throw RepositoryError::io(ec);
  if (!library::real_path_within(real_folder, real_root))
    throw RepositoryError::validation("元数据目录包含外部链接，已取消写入");
  // symlink_status looks at the target itself rather than at what it points to, so a link is
  // refused even when it points back into the library.
  if (fs::is_symlink(fs::symlink_status(target, ec)))
    throw RepositoryError::validation("元数据目录包含外部链接，已取消写入");
  if (note_repository::exists_following(target)) {
    auto current = note_repository::try_read_file(target);
    if (!current) throw RepositoryError::io(current.error());
    // Equal bytes return before anything is recorded, so saving an unchanged record adds no sync
    // intent.
    if (*current == bytes) return;
  }
  // The handle is put on `pending` before the database steps, so that if one of them throws, the
  // caller still holds the write and can roll it back.
  pending.push_back(note_repository::write_file_atomically(target, bytes));
  record_metadata_state(conn, target, bytes);
  auto rel = library::relative_components(canonical_path_text(root), canonical_path_text(target));
  if (!rel || rel->empty()) throw RepositoryError::validation("元数据不属于当前笔记库");
  std::string rel_path = library::join_components(*rel);
  auto last = last_intent_operation(conn, library::sync_root_key(root), rel_path);
  // A file written again after a recorded delete counts as a restore; with another last operation,
  // or none, it is a write.
  std::string op = last && *last == "delete" ? "restore" : "write";
  library::sql([&] { library::record_local_intent(conn, root, rel_path, op, sha256_hex(bytes)); });
}

}  // namespace

void write_tag_file(db::Connection& conn, const fs::path& root, std::int64_t tag_id, bool deleted,
                    PendingWrites& pending) {
  std::string name, color;
  library::sql([&] {
    SQLite::Statement q(conn.sqlite(), "SELECT name,color FROM tags WHERE id=?1");
    q.bind(1, tag_id);
    // The tag row must still exist even when `deleted` is true, since the name and colour of the
    // deletion record come from it.
    if (!q.executeStep()) throw RepositoryError::database(kNoRows);
    if (q.getColumn(1).isNull()) throw RepositoryError::database("Invalid column type Null at index: 1, name: color");
    name = q.getColumn(0).getString();
    color = q.getColumn(1).getString();
  });
  // Called before the uids are listed, because it creates one for a tag that has none; at least
  // one file is therefore considered.
  std::string primary = portable_tag_uid(conn, tag_id);
  std::set<std::string> uids{primary};
  library::sql([&] {
    SQLite::Statement q(conn.sqlite(), "SELECT uid FROM portable_tag_ids WHERE tag_id=?1");
    q.bind(1, tag_id);
    while (q.executeStep()) uids.insert(q.getColumn(0).getString());
  });
  // A tag can have several uids, and each gets its own file with the same name, colour and deleted
  // flag, so that records naming any of them agree.
  for (const auto& uid : uids) {
    TagFile f{1, uid, name, color, deleted};
    guarded_write(conn, root, tag_file_path(root, uid), write_tag_file_bytes(f), pending);
  }
}

void write_note_file(db::Connection& conn, const fs::path& root, const fs::path& sidecar,
                     const NoteFile& record, PendingWrites& pending) {
  guarded_write(conn, root, sidecar, write_note_file_bytes(record), pending);
}

void write_note_tag_sidecar(db::Connection& conn, const fs::path& root, std::string_view note_id,
                            PendingWrites& pending, std::string_view origin) {
  std::string stored = library::sql([&] {
    // A trashed note is treated like an unknown one and ends in the no-rows error.
    SQLite::Statement q(conn.sqlite(), "SELECT file_path FROM notes WHERE id=?1 AND is_trashed=FALSE");
    q.bind(1, std::string(note_id));
    if (!q.executeStep()) throw RepositoryError::database(kNoRows);
    return q.getColumn(0).getString();
  });
  std::error_code ec;
  fs::path real_note = library::resolve_existing(stored, ec);
  if (ec) throw RepositoryError::io(ec);
  fs::path real_root = library::resolve_existing(root, ec);
  if (ec) throw RepositoryError::io(ec);
  if (!library::real_path_within(real_note, real_root))
    throw RepositoryError::validation("笔记不属于当前笔记库");
  // The ids are collected first so that the query is finished before portable_tag_uid possibly
  // inserts rows.
  std::vector<std::int64_t> tag_ids;
  library::sql([&] {
    SQLite::Statement q(conn.sqlite(), "SELECT tag_id FROM note_tags WHERE note_id=?1 ORDER BY tag_id");
    q.bind(1, std::string(note_id));
    while (q.executeStep()) tag_ids.push_back(q.getColumn(0).getInt64());
  });
  // The set sorts by uid and drops duplicates. Local tag ids differ between databases, so their
  // order would give different bytes for the same tags.
  std::set<std::string> uids;
  for (auto id : tag_ids) uids.insert(portable_tag_uid(conn, id));
  fs::path stored_path(stored);
  NoteFile f{1, text::lossy_utf8(stored_path.filename().native()),
             std::vector<std::string>(uids.begin(), uids.end()), std::string(origin)};
  // Uses the stored path, not the resolved one, so the sidecar's folder and hashed name follow the
  // path the database knows.
  write_note_file(conn, root, tags_sidecar_path(stored_path), f, pending);
}

// ------------------------------------------------------------ sidecar moves

TagSidecarMove::TagSidecarMove(TagSidecarMove&& o) noexcept
    : source_sidecar(std::move(o.source_sidecar)),
      target_sidecar(std::move(o.target_sidecar)),
      previous_bytes(std::move(o.previous_bytes)),
      write(std::move(o.write)),
      armed(o.armed) {
  // A moved-from optional still holds a value, so it is cleared here. Disarming the source keeps
  // its destructor from undoing the move that the new object now owns.
  o.write.reset();
  o.armed = false;
}

// Undoes in reverse order: the old bytes are put back at the target first, and only then is the
// file renamed to its source name.
TagSidecarMove::~TagSidecarMove() {
  if (!armed) return;
  write.reset();  // rolls the rewritten bytes back
  platform::durable_file::rename_back(target_sidecar, source_sidecar);
}

// Cleanup comes before the reset, because dropping the write by itself would roll the bytes back.
// Once disarmed, the destructor does nothing.
void TagSidecarMove::commit() noexcept {
  if (write) note_repository::atomic_write_cleanup(*write);
  write.reset();
  armed = false;
}

// Reads from the source note's sidecar, so it has to run before that file is renamed. Tags and
// origin are carried over, but members that NoteFile does not know are lost in the rewrite.
std::string retarget_tags_sidecar(const fs::path& source_note, const fs::path& target_note) {
  std::string bytes = note_repository::read_file_bytes(tags_sidecar_path(source_note));
  NoteFile f = read_note_file_bytes(bytes);
  std::string name = target_note.filename().native();
  // The name goes into JSON as it is, so invalid UTF-8 is an error here rather than being replaced
  // as in write_note_tag_sidecar.
  if (name.empty() || !text::is_valid_utf8(name)) throw RepositoryError::validation("笔记文件名无效");
  f.note_file = name;
  return write_note_file_bytes(f);
}

TagSidecarMove move_tags_sidecar(const fs::path& source_note, const fs::path& target_note) {
  TagSidecarMove m;
  m.source_sidecar = tags_sidecar_path(source_note);
  m.target_sidecar = tags_sidecar_path(target_note);
  std::error_code ec;
  // A note without a sidecar is no error: the result has both paths set but is unarmed, so commit
  // and the destructor leave the disk alone.
  if (!fs::is_regular_file(fs::status(m.source_sidecar, ec))) return m;
  m.previous_bytes = note_repository::read_file_bytes(m.source_sidecar);
  // This also refuses a move onto the same path, as the source sidecar is then the target. The
  // rename below refuses to replace as well, which covers a file that appears after this check.
  if (note_repository::exists_following(m.target_sidecar))
    throw RepositoryError::conflict("目标位置已有笔记标签数据");
  // The new bytes are prepared before anything on disk changes, so an unreadable record or a bad
  // name throws with nothing to undo.
  std::string bytes = retarget_tags_sidecar(source_note, target_note);
  platform::durable_file::create_folders(m.target_sidecar.parent_path(), ec);
  if (ec) throw RepositoryError::io(ec);
  if (auto rerr = note_repository::rename_no_replace(m.source_sidecar, m.target_sidecar)) {
    if (rerr.value() == EEXIST) throw RepositoryError::conflict("目标位置已有笔记标签数据");
    throw RepositoryError::io(rerr);
  }
  // Armed between the rename and the write, so that if the write throws, the destructor still
  // renames the sidecar back.
  m.armed = true;
  m.write.emplace(note_repository::write_file_atomically(m.target_sidecar, bytes));
  return m;
}


}  // namespace quillora::library_metadata
