#include "handover/note_files.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/text.h"
#include "handover/cli_database.h"
#include "handover/note_file_text.h"
#include "library/note_index.h"
#include "library/note_repository.h"
#include "library/note_repository_atomic.h"
#include "library/portable_names.h"

namespace quillora::handover {

namespace fs = std::filesystem;

std::string sanitize_file_stem(std::string_view title) {
  std::string stem(title);
  for (char& c : stem) {
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  }
  return stem;
}

std::string new_note_text(std::string_view title, std::string_view content,
                          const std::vector<std::string>& tags) {
  std::string out = "# " + std::string(title) + "\n\n";
  if (!tags.empty()) {
    out += "tags: [";
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) out += ", ";
      out += tags[i];
    }
    out += "]\n\n";
  }
  std::string body = text::trim_white_space(content);
  if (!body.empty()) out += body + "\n";
  return out;
}

std::string appended_text(std::string_view existing, std::string_view text) {
  std::string out(existing);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += '\n';
  out += text::trim_white_space(text);
  out += '\n';
  return out;
}

fs::path create_cli_note(const fs::path& notes_dir, std::string_view title, std::string_view content,
                         const std::vector<std::string>& tags) {
  std::string stem = text::trim_white_space(sanitize_file_stem(title));
  if (stem.empty()) {
    stem = portable_names::kUntitled;
  } else {
    stem = portable_names::portable_file_name(stem, "md");
    while (stem.ends_with(".md")) stem.resize(stem.size() - 3);
  }
  std::error_code ec;
  fs::path chosen = notes_dir / (stem + ".md");
  bool taken = fs::exists(fs::symlink_status(chosen, ec));
  for (unsigned n = 2; taken && n <= kMaxNameNumber; ++n) {
    chosen = notes_dir / portable_names::portable_file_name(stem, "md", n);
    taken = fs::exists(fs::symlink_status(chosen, ec));
  }
  if (taken) throw Error("no free file name for note: " + stem);

  ensure_folder(chosen.parent_path());
  const std::string note_text = new_note_text(title, content, tags);
  auto conn = open_cli_database();
  note_repository::save_note(*conn, chosen, note_text);
  return chosen;
}

namespace {

// The note's text with the appended lines; its folder is made.
std::string text_to_append(const fs::path& path, std::string_view text) {
  std::string existing;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    try {
      existing = read_note_text(path);
    } catch (const std::exception& e) {
      throw Error("cannot read " + path_text(path) + ": " + e.what());
    }
  }
  if (!path.has_parent_path()) throw Error("file path has no parent");
  ensure_folder(path.parent_path());
  return appended_text(existing, text);
}

}  // namespace

NoteRef append_and_index_note(const fs::path& path, std::string_view text, const fs::path& root) {
  const std::string content = text_to_append(path, text);
  auto conn = open_cli_database();

  // The file is written, flushed and renamed into place on a thread of its
  // own; `placed` is set once it is there (or the write has failed).
  std::mutex mutex;
  std::condition_variable changed;
  bool placed = false;
  std::exception_ptr write_failure;
  const auto mark_placed = [&] {
    {
      std::lock_guard lock(mutex);
      placed = true;
    }
    changed.notify_all();
  };
  std::jthread writer([&] {
    try {
      note_repository::write_file_committed(path, content, mark_placed);
    } catch (...) {
      write_failure = std::current_exception();
      mark_placed();
    }
  });
  const auto wait_placed = [&] {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return placed; });
  };

  // The row and its links need only the text. The fingerprint is read from
  // the file in place, and the commit follows it: a crash before the folder's
  // flush is done leaves a row the next folder pass finds stale. A failed
  // write indexes nothing; a failed index leaves the file written and no
  // fingerprint, so the next folder pass indexes it.
  const FileNote note(path);
  try {
    std::string id = note_index::index_note(*conn, note.of(content), note_index::IndexedFile{root, path}, [&] {
      wait_placed();
      if (write_failure) std::rethrow_exception(write_failure);
    });
    writer.join();
    return note.ref(std::move(id));
  } catch (...) {
    if (writer.joinable()) writer.join();
    if (write_failure) std::rethrow_exception(write_failure);
    throw;
  }
}

NoteRef index_cli_note(const fs::path& path, const std::optional<fs::path>& root) {
  const std::string content = read_note_text(path);
  auto conn = open_cli_database();
  // One commit for the row, its links and its fingerprint.
  const FileNote note(path);
  std::optional<note_index::IndexedFile> file;
  if (root) file = note_index::IndexedFile{*root, path};
  return note.ref(note_index::index_note(*conn, note.of(content), file));
}

}  // namespace quillora::handover
