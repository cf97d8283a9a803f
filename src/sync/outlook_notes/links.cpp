/*
 * Gives a sync round its access to link and delta rows, and links Markdown files that have no link
 * yet. Store calls go through with_store, which checks the library and then locks the writer for
 * that one call. A snapshot load moves the remote copies into a spill file, from which they are
 * decoded again one by one. The walk first collects known note IDs and file paths, and only then
 * registers and links files, so a failed listing changes nothing.
 */
#include "sync/outlook_notes/links.h"

#include <fstream>
#include <set>
#include <sstream>

#include "core/path_text.h"
#include "db/note_paths.h"
#include "db/note_rows.h"
#include "library/note_repository.h"
#include "library/note_repository_atomic.h"
#include "library/own_names.h"
#include "sync/engine/status_form.h"
#include "sync/local_operation.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {
namespace {

namespace fs = std::filesystem;

// The callback runs with the writer's mutex held, so it must not call another function here that
// goes through with_store. Its return type must be an std::expected with a string error, since a
// changed library is reported through it.
template <class F>
auto with_store(const OutlookRoundContext& context, F&& f) -> decltype(f(std::declval<db::Connection&>())) {
  if (auto unchanged = ensure_library_unchanged(context); !unchanged) return std::unexpected(unchanged.error());
  std::lock_guard lock(context.db->writer->mutex);
  return f(*context.db->writer->connection);
}

std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  return out.str();
}

}  // namespace

std::string library_error_text(const std::exception& error) {
  if (const auto* r = dynamic_cast<const note_repository::RepositoryError*>(&error))
    return r->message() + " [" + std::string(note_repository::kind_text(r->kind())) + "]";
  return error.what();
}

std::expected<std::vector<NoteLink>, std::string> load_links_locked(const OutlookRoundContext& context) {
  return with_store(context, [&](db::Connection& c) { return load_note_links(c, context.scope); });
}

// The index is not checked and must be below size(). An entry without a span had no stored remote
// copy and is returned as it is.
std::expected<NoteLink, std::string> LinkSnapshot::at(std::size_t i) const {
  const Entry& entry = links_[i];
  NoteLink link = entry.link;
  if (!entry.remote) return link;
  auto text = remotes_.get(*entry.remote);
  if (!text) return std::unexpected(text.error());
  auto remote = engine::decode_stored_remote(*text);
  if (!remote) return std::unexpected(remote.error());
  link.remote = std::move(*remote);
  return link;
}

std::expected<LinkSnapshot, std::string> load_link_snapshot_locked(const OutlookRoundContext& context) {
  LinkSnapshot snapshot;
  auto loaded = with_store(context, [&](db::Connection& c) {
    // The decoded value is only tested and then dropped; the raw text goes to the spill file, so a
    // single remote copy is in memory at a time.
    return visit_note_links(c, context.scope, [&](NoteLink link, std::optional<std::string> remote) -> StoreDone {
      std::optional<SpillFile::Span> span;
      if (remote) {
        // A damaged copy fails the load, as it fails a whole load.
        if (auto read = engine::decode_stored_remote(*remote); !read) return std::unexpected(read.error());
        auto put = snapshot.remotes_.put(*remote);
        if (!put) return std::unexpected(put.error());
        span = *put;
      }
      snapshot.links_.push_back({std::move(link), span});
      return {};
    });
  });
  if (!loaded) return std::unexpected(loaded.error());
  return snapshot;
}

StepResult save_link_locked(const OutlookRoundContext& context, const NoteLink& link) {
  return with_store(context, [&](db::Connection& c) { return upsert_note_link(c, context.scope, link); });
}

// The row is found by scope and local ID alone; the link's path and baseline play no part.
StepResult delete_link_locked(const OutlookRoundContext& context, const NoteLink& link) {
  return with_store(context, [&](db::Connection& c) { return delete_note_link(c, context.scope, link.local_id); });
}

std::expected<std::optional<std::string>, std::string> load_delta_locked(const OutlookRoundContext& context) {
  return with_store(context, [&](db::Connection& c) { return load_outlook_delta(c, context.scope); });
}

StepResult save_delta_locked(const OutlookRoundContext& context, const std::string& delta) {
  return with_store(context, [&](db::Connection& c) { return save_outlook_delta(c, context.scope, delta); });
}

std::expected<std::vector<NoteLink>, std::string> walk_local_notes(const OutlookRoundContext& context) {
  std::set<std::string> known;
  auto listed = with_store(context, [&](db::Connection& c) {
    return visit_note_links(c, context.scope, [&](NoteLink link, const std::optional<std::string>&) -> StoreDone {
      known.insert(std::move(link.local_id));
      return {};
    });
  });
  if (!listed) return std::unexpected(listed.error());

  // Files are gathered before any is registered, because registering writes into the same tree and
  // would disturb a running directory iteration.
  std::vector<fs::path> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(context.account_folder, fs::directory_options::none, ec);
  const auto walk_failed = [](const std::error_code& e) {
    return std::unexpected("遍历备忘录失败，已停止同步: " + e.message());
  };
  if (ec) return walk_failed(ec);
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return walk_failed(ec);
    const std::string name = it->path().filename().string();
    // symlink_status describes the link itself, so a symbolic link to a note is not a regular file
    // and is passed over below.
    const auto status = it->symlink_status(ec);
    if (ec) return walk_failed(ec);
    if (name.starts_with(".") || own_names::classify(name) == own_names::Kind::assets) {
      // Skipping the entry alone would still descend into it: without this call "assets/a.md"
      // would be linked as a note.
      if (fs::is_directory(status)) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(status)) continue;
    // The comparison is case-sensitive: "a.md" is taken, "a.MD" is not.
    if (it->path().extension() != ".md") continue;
    files.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop before the
  // check inside it runs. Without this line a partial walk would pass as complete.
  if (ec) return walk_failed(ec);

  std::vector<NoteLink> created;
  for (const fs::path& file : files) {
    fs::path path;
    try {
      path = local_operation::require_markdown_note_path(*context.policy, file);
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    if (auto unchanged = ensure_library_unchanged(context); !unchanged) return std::unexpected(unchanged.error());
    std::string id;
    {
      // The lookup, the second read and the registration share one lock, so no other holder of the
      // writer's mutex can register the path in between. The block ends before save_link_locked,
      // which takes the same mutex.
      std::lock_guard lock(context.db->writer->mutex);
      db::Connection& c = *context.db->writer->connection;
      try {
        auto existing = db::queries::note_id_by_path(c, db::normalize_note_path(path_text::path_to_text(path)));
        if (existing) {
          id = *existing;
        } else {
          // Registering writes the text again: a save by another writer since
          // the read must not be lost.
          auto again = read_text(path);
          if (!again || *again != *text) return std::unexpected(std::string(kNoteChangedJustNow));
          id = note_repository::save_note(c, path, *text).id;
        }
      } catch (const std::exception& e) {
        return std::unexpected(library_error_text(e));
      }
    }
    if (known.contains(id)) continue;
    // The empty baseline and absent remote fields mark a note that was never synced.
    NoteLink link{id, path_text::path_to_text(path), "", std::nullopt, std::nullopt};
    if (auto saved = save_link_locked(context, link); !saved) return std::unexpected(saved.error());
    // Recording the new ID keeps a second file that resolves to the same note from being linked
    // twice.
    known.insert(id);
    created.push_back(std::move(link));
  }
  return created;
}

}  // namespace quillora::sync::outlook_notes
