// Comparison and merge of tags sidecars for sync (declared in library_metadata.h).
#include "library/library_metadata.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include "library/sync_intents.h"
#include "library/transaction.h"

namespace fs = std::filesystem;
using quillora::note_repository::RepositoryError;

namespace quillora::library_metadata {
namespace {

// The only origins accepted in a strict record. A record with any other value is treated as
// unreadable, while a missing origin is allowed.
constexpr std::array<std::string_view, 3> kOrigins{"edit", "bootstrap", "migration"};

bool known_origin(const std::optional<std::string>& o) {
  return !o || std::find(kOrigins.begin(), kOrigins.end(), *o) != kOrigins.end();
}

// Refuses unknown keys because a merge writes back just these four values, and anything else in
// the record would be lost.
std::optional<Json> strict_object(std::string_view bytes) {
  try {
    Json v = parse_portable_json(bytes);
    if (!v.is_object()) return std::nullopt;
    for (const auto& [k, _] : v.items())
      if (k != "tags" && k != "origin" && k != "version" && k != "note_file") return std::nullopt;
    return v;
  } catch (const RepositoryError&) {
    return std::nullopt;
  }
}

// Checks keys first, then types, origin and the form of each uid. It does not check the version or
// the note name, so callers add those checks themselves.
std::optional<NoteFile> strict_record(std::string_view bytes) {
  auto v = strict_object(bytes);
  if (!v) return std::nullopt;
  try {
    NoteFile f = read_note_file_bytes(bytes);
    if (!known_origin(f.origin)) return std::nullopt;
    for (const auto& t : f.tags)
      if (!is_uuid_text(t)) return std::nullopt;
    return f;
  } catch (const RepositoryError&) {
    return std::nullopt;
  }
}

bool is_edit(const NoteFile& f) { return f.origin && *f.origin == "edit"; }

}  // namespace

// Returns nothing where validate_note_file would throw, so that comparisons and merges can treat a
// bad record as "cannot decide".
std::optional<NoteFile> parse_note_file(const fs::path& sidecar, std::string_view bytes) {
  auto f = strict_record(bytes);
  if (!f) return std::nullopt;
  try {
    validate_note_file(sidecar, *f);
  } catch (const RepositoryError&) {
    return std::nullopt;
  }
  return f;
}

// Needs no path and no database, so it cannot tell whether the record belongs to its sidecar. Tags
// become a set, which drops order and duplicates.
std::optional<NoteFileSummary> note_file_summary(std::string_view bytes) {
  auto v = strict_object(bytes);
  // With three keys required and four at most, the fourth can only be the origin, as strict_object
  // has refused all other names.
  if (!v || v->size() < 3 || v->size() > 4 || !v->contains("version") || !v->contains("note_file") ||
      !v->contains("tags"))
    return std::nullopt;
  auto f = strict_record(bytes);
  if (!f || f->version != 1 || f->tags.size() > kMaxNoteTags) return std::nullopt;
  return NoteFileSummary{f->note_file, std::set<std::string>(f->tags.begin(), f->tags.end()), is_edit(*f)};
}

// A uid with no row makes the whole answer unknown, while a deleted tag is just left out. Two uids
// mapped to one local tag count once, so the result may be smaller than the input.
std::optional<std::set<std::int64_t>> local_tag_ids(db::Connection& conn, const std::vector<std::string>& uids) {
  std::set<std::int64_t> out;
  for (const auto& uid : uids) {
    auto m = tag_id_for_uid(conn, uid);
    if (std::holds_alternative<NoUidRow>(m)) return std::nullopt;
    if (auto t = std::get<std::optional<std::int64_t>>(m)) out.insert(*t);
  }
  return out;
}

// An unreadable record equals nothing, not even itself, so false does not prove that the contents
// differ. Origins are compared only as edit or not edit: "bootstrap" and "migration" count as
// equal.
bool note_files_equal(std::string_view a, std::string_view b) {
  auto sa = note_file_summary(a);
  if (!sa) return false;
  auto sb = note_file_summary(b);
  if (!sb) return false;
  return sa->note_file == sb->note_file && sa->tags == sb->tags && sa->is_edit == sb->is_edit;
}

// Looser than note_files_equal, because different uids for the same local tag match. It needs
// every uid to be known here and otherwise answers false.
bool note_files_equal_by_tag_ids(db::Connection& conn, const fs::path& sidecar, std::string_view a,
                                 std::string_view b) {
  auto fa = parse_note_file(sidecar, a);
  auto fb = parse_note_file(sidecar, b);
  if (!fa || !fb) return false;
  auto ia = local_tag_ids(conn, fa->tags);
  auto ib = local_tag_ids(conn, fb->tags);
  if (!ia || !ib) return false;
  return fa->note_file == fb->note_file && *ia == *ib && is_edit(*fa) == is_edit(*fb);
}

// Merges versions by local tag id, or returns nothing when there is no version, one is unreadable,
// note names differ or a uid is unknown. Without an edit the tags are united: {1,2} and {2,3} give
// {1,2,3}. If either is an edit, the differing sets are a conflict and nothing is returned, since
// a union could bring back a tag the user removed.
std::optional<std::string> merge_note_tags(db::Connection& conn, const fs::path& sidecar,
                                           const std::optional<std::string>& first,
                                           const std::vector<std::string>& others) {
  std::vector<std::string_view> versions;
  if (first) versions.push_back(*first);
  for (const auto& o : others) versions.push_back(o);
  if (versions.empty()) return std::nullopt;
  bool edit = false, differs = false;
  std::optional<std::string> reference;
  std::optional<std::set<std::int64_t>> first_set;
  std::set<std::int64_t> all;
  for (auto v : versions) {
    auto f = parse_note_file(sidecar, v);
    if (!f) return std::nullopt;
    if (is_edit(*f)) edit = true;
    if (!reference) reference = f->note_file;
    else if (*reference != f->note_file) return std::nullopt;
    auto ids = local_tag_ids(conn, f->tags);
    if (!ids) return std::nullopt;
    // Comparing with the first set alone is enough: if every set equals it, they all equal one
    // another.
    if (!first_set) first_set = *ids;
    else if (*first_set != *ids) differs = true;
    all.insert(ids->begin(), ids->end());
  }
  if ((edit && differs) || all.size() > kMaxNoteTags) return std::nullopt;
  // The ordered set writes the uids sorted, so the order of the input versions does not affect the
  // list.
  std::set<std::string> uids;
  for (auto id : all) uids.insert(portable_tag_uid(conn, id));
  // "edit" survives only when all sets agreed; every other merge is marked "migration".
  NoteFile merged{1, *reference, std::vector<std::string>(uids.begin(), uids.end()),
                  std::string(edit ? "edit" : "migration")};
  return write_note_file_bytes(merged);
}

// Answers whether the sidecar holds a generated record, not whether it could be read. Missing or
// invalid files give false, and a record without an origin gives the caller's default.
bool read_note_file(const fs::path& sidecar, bool default_generated) {
  auto bytes = note_repository::try_read_file(sidecar);
  if (!bytes) return false;
  auto f = parse_note_file(sidecar, *bytes);
  if (!f) return false;
  if (!f->origin) return default_generated;
  return *f->origin != "edit";
}

}  // namespace quillora::library_metadata
