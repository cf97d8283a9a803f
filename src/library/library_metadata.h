// Portable tag metadata: tags travel with the notes folder as small JSON files
// that carry portable uids instead of local tag ids.
//
//   <root>/_quillora_library/tags/<uid>.json      one TagFile per uid
//   <note folder>/_quillora_tags_<sha256 of the note's file name>.json
//                                                 one NoteFile (sidecar) per note
//
// Records are written in one fixed compact byte form, so equal records give
// equal bytes on every device. Readers accept members in any order, unknown
// members, and the array form; a repeated member, a BOM or trailing bytes
// are refused. Writers and importers run inside the caller's transaction on
// the writer connection and take no lock; ensure_bootstrapped owns one
// transaction. All failures are note_repository::RepositoryError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "library/note_repository_atomic.h"
#include "library/own_names.h"

namespace quillora::db {
class Connection;
}

namespace quillora::library_metadata {

using note_repository::PendingWrites;

inline constexpr std::string_view kLibraryFolder = own_names::kLibraryFolder;
inline constexpr std::string_view kTagsFolder = "tags";
inline constexpr std::string_view kSidecarPrefix = own_names::kSidecarPrefix;
inline constexpr std::string_view kSidecarSuffix = ".json";
inline constexpr std::size_t kSidecarNameBytes = 84;
inline constexpr std::size_t kMaxNoteTags = 1024;
inline constexpr std::size_t kMaxTagNameChars = 100;
inline constexpr std::uintmax_t kMaxPortableFileBytes = 1048576;
inline constexpr std::string_view kTagRuleMessage =
    "标签名称不能为空且最多 100 字；颜色须为十六进制颜色";

struct TagFile {
  std::uint32_t version = 1;
  std::string id;
  std::string name;
  std::string color;
  bool deleted = false;
  bool operator==(const TagFile&) const = default;
};

struct NoteFile {
  std::uint32_t version = 1;
  std::string note_file;
  std::vector<std::string> tags;
  std::optional<std::string> origin;
  bool operator==(const NoteFile&) const = default;
};

// Fixed byte forms.
std::string write_tag_file_bytes(const TagFile& f);
std::string write_note_file_bytes(const NoteFile& f);

// Lenient readers; throw RepositoryError::serialization.
TagFile read_tag_file(std::string_view bytes);
NoteFile read_note_file_bytes(std::string_view bytes);
// Strict parse into a generic value (duplicates, BOM and trailing bytes refused);
// throws RepositoryError::serialization.
Json parse_portable_json(std::string_view bytes);

std::filesystem::path tag_file_path(const std::filesystem::path& root, std::string_view uid);
std::filesystem::path tags_sidecar_path(const std::filesystem::path& note);
std::filesystem::path tags_folder(const std::filesystem::path& root);
bool is_sidecar_name(std::string_view name);

void validate_tag(std::string_view name, std::string_view color);
std::string sha256_hex(std::string_view bytes);
bool is_uuid_text(std::string_view text);

// Primary (smallest) uid of a tag; inserts a fresh one when it has none.
std::string portable_tag_uid(db::Connection& conn, std::int64_t tag_id);

std::string canonical_path_text(const std::filesystem::path& p);
// Component-wise, case-sensitive prefix test over canonical texts.
bool path_within_root(const std::filesystem::path& p, const std::filesystem::path& root);

// --- writing (inside the caller's transaction) ---
void write_tag_file(db::Connection& conn, const std::filesystem::path& root, std::int64_t tag_id,
                    bool deleted, PendingWrites& pending);
void write_note_tag_sidecar(db::Connection& conn, const std::filesystem::path& root,
                            std::string_view note_id, PendingWrites& pending, std::string_view origin);
void write_note_file(db::Connection& conn, const std::filesystem::path& root,
                     const std::filesystem::path& sidecar, const NoteFile& record,
                     PendingWrites& pending);
void record_metadata_state(db::Connection& conn, const std::filesystem::path& file,
                           std::string_view bytes);
std::optional<std::string> last_intent_operation(db::Connection& conn, std::string_view root_key,
                                                 std::string_view rel_path);

// --- import, bootstrap, reconcile ---
std::string metadata_state_hash(db::Connection& conn, const std::filesystem::path& file,
                                std::string_view bytes);
std::filesystem::path validate_note_file(const std::filesystem::path& sidecar, const NoteFile& f);
void import_note_tags(db::Connection& conn, const std::filesystem::path& root,
                      const std::filesystem::path& file);
void apply_tag_file(db::Connection& conn, std::string_view uid, std::string_view bytes);
void reconcile(db::Connection& conn, const std::filesystem::path& root);
struct SeedTagFile {
  std::string uid;
  std::string bytes;
};
void ensure_bootstrapped(db::Connection& conn, const std::filesystem::path& root,
                         const std::vector<SeedTagFile>& seeds);
// Throws the SQLite::Exception itself on failure.
bool vault_bootstrapped(db::Connection& conn, const std::filesystem::path& root);
bool tag_exists(db::Connection& conn, std::optional<std::int64_t> tag_id);
struct NoUidRow {};
// The mapped tag id (nullopt for a deleted tag), or NoUidRow when the uid is unknown.
std::variant<NoUidRow, std::optional<std::int64_t>> tag_id_for_uid(db::Connection& conn,
                                                                  std::string_view uid);

// --- note move / copy ---
class TagSidecarMove {
 public:
  TagSidecarMove() = default;
  TagSidecarMove(TagSidecarMove&& o) noexcept;
  TagSidecarMove& operator=(TagSidecarMove&&) = delete;
  ~TagSidecarMove();

  std::filesystem::path source_sidecar;
  std::filesystem::path target_sidecar;
  std::string previous_bytes;
  std::optional<note_repository::AtomicWrite> write;
  bool armed = false;

  void commit() noexcept;
};
TagSidecarMove move_tags_sidecar(const std::filesystem::path& source_note,
                                 const std::filesystem::path& target_note);
std::string retarget_tags_sidecar(const std::filesystem::path& source_note,
                                  const std::filesystem::path& target_note);
void record_sidecar_move(const TagSidecarMove& move, db::Connection& conn,
                         const std::filesystem::path& root);

// --- comparison and merge for sync ---
struct NoteFileSummary {
  std::string note_file;
  std::set<std::string> tags;
  bool is_edit = false;
};
std::optional<NoteFile> parse_note_file(const std::filesystem::path& sidecar, std::string_view bytes);
std::optional<NoteFileSummary> note_file_summary(std::string_view bytes);
std::optional<std::set<std::int64_t>> local_tag_ids(db::Connection& conn,
                                                    const std::vector<std::string>& uids);
bool note_files_equal(std::string_view a, std::string_view b);
bool note_files_equal_by_tag_ids(db::Connection& conn, const std::filesystem::path& sidecar,
                                 std::string_view a, std::string_view b);
std::optional<std::string> merge_note_tags(db::Connection& conn, const std::filesystem::path& sidecar,
                                           const std::optional<std::string>& first,
                                           const std::vector<std::string>& others);
bool read_note_file(const std::filesystem::path& sidecar, bool default_generated);

}  // namespace quillora::library_metadata
