/*
 * Turns picked ZIP files into one inbox batch, and keeps the desktop entry that launches the
 * program on them. publish_share_batch sends each file through copy_hashing into a private staging
 * folder, puts the returned size and digest into the manifest, and shows the batch to readers by a
 * rename only when all of it is in place. System errors pass through fail_errno, which turns them
 * into Error with the path in front. register_share_target writes the same text that
 * share_target_registered later compares, so both must build it with share_desktop_entry_text.
 */
#include "wechat/share_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/path_text.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "platform/durable_file.h"
#include "platform/fd.h"
#include "wechat/share_inbox_store.h"

namespace quillora::wechat {
namespace fs = std::filesystem;

namespace {

// The default argument reads errno at the call, before the text helpers can overwrite it. Callers
// that hold an error_code pass its value instead, since errno may say something else by then.
[[noreturn]] void fail_errno(const fs::path& path, int err = errno) {
  throw Error(path_text::path_to_text(path) + ": " + error_text::io_errno(err));
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  if (const auto ec = platform::durable_file::write_fully(fd, data)) fail_errno(path, ec.value());
}

struct Copied {
  std::uint64_t size = 0;
  std::string sha256;
};

// Copies and hashes in one pass, so size and digest describe the very bytes written even if the
// source changes meanwhile. A throw leaves a partial `to` behind; the caller's Staged guard
// removes it with its folder.
Copied copy_hashing(const fs::path& from, const fs::path& to) {
  const platform::Fd in = platform::open_path(from, O_RDONLY);
  if (!in) fail_errno(from);
  // Asked of the open descriptor, not the path, so the checks hold for the file being read even if
  // the name is replaced.
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) fail_errno(from);
  if (!S_ISREG(st.st_mode)) throw Error(path_text::path_to_text(from) + ": not a regular file");
  // An empty file has to be refused here: the loop below ends at a first read of 0 before it
  // reaches the signature test.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxItemBytes || st.st_size == 0)
    throw Error(path_text::path_to_text(from) + ": the file must hold 1 byte to 256 MB");
  // O_EXCL makes an existing target an error instead of overwriting it.
  const platform::Fd out = platform::open_path(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out) fail_errno(to);
  hash::Sha256 digest;
  std::vector<char> block(64 * 1024);
  Copied copied;
  bool first = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(from);
    }
    if (n == 0) break;
    // Tested on the first block only. PK\x03\x04 opens an archive with entries, PK\x05\x06 one
    // without; a first read under 4 bytes matches neither and is refused.
    if (first && (n < 4 || std::string_view(block.data(), 4) != std::string_view("PK\x03\x04", 4)) &&
        (n < 4 || std::string_view(block.data(), 4) != std::string_view("PK\x05\x06", 4)))
      throw Error(path_text::path_to_text(from) + ": not a ZIP file");
    first = false;
    copied.size += static_cast<std::uint64_t>(n);
    // The file can grow after fstat, so the bound is checked again on the running total, before
    // the block is written.
    if (copied.size > kMaxItemBytes) throw Error(path_text::path_to_text(from) + ": the file grew past 256 MB");
    write_all(out.get(), std::string_view(block.data(), static_cast<std::size_t>(n)), to);
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  if (const auto ec = platform::durable_file::flush(out.get())) fail_errno(to, ec.value());
  copied.sha256 = digest.finish_hex();
  return copied;
}

// Replaces `target` whole with `data`, making its folders first.
void write_atomically(const fs::path& target, std::string_view data) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) throw Error(error_text::io(ec));
  try {
    platform::durable_file::publish_file(target, data);
  } catch (const platform::durable_file::FileError& e) {
    fail_errno(target, e.code());
  }
}

std::string desktop_quoted(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

PublishedBatch publish_share_batch(const fs::path& inbox_root, const std::vector<fs::path>& files) {
  if (files.empty()) throw Error("no file to share");
  if (files.size() > kMaxBatchItems) throw Error("at most 16 files can be shared at once");
  const std::string batch_id = uuid::new_v4();
  const fs::path incoming = inbox_root / kIncomingFolder / uuid::new_v4();
  const fs::path ready = inbox_root / kReadyFolder;
  std::error_code ec;
  fs::create_directories(incoming, ec);
  if (ec) throw Error(error_text::io(ec));
  fs::create_directories(ready, ec);
  if (ec) throw Error(error_text::io(ec));
  // Removes the staging folder when a later step throws. The error_code overload keeps a failed
  // removal from throwing out of the destructor during unwinding.
  struct Staged {
    fs::path path;
    bool keep = false;
    ~Staged() {
      if (keep) return;
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } staged{incoming};

  ShareInboxManifest manifest;
  manifest.version = 1;
  manifest.id = batch_id;
  manifest.created_at = time::rfc3339_utc(std::chrono::system_clock::now());
  for (const auto& file : files) {
    ShareInboxItem item;
    item.id = uuid::new_v4();
    // The stored name comes from the id, so two inputs both called chat.zip do not collide; the
    // original name survives only as display_name.
    item.file_name = item.id + ".zip";
    item.display_name = text::lossy_utf8(file.filename().string());
    // Case does not matter here: "Chat.ZIP" passes. The name alone is not enough, as copy_hashing
    // still tests the content.
    if (!text::ascii_lower(item.display_name).ends_with(".zip"))
      throw Error(path_text::path_to_text(file) + ": not a ZIP file");
    const Copied copied = copy_hashing(file, incoming / item.file_name);
    item.sha256 = copied.sha256;
    item.byte_count = copied.size;
    manifest.items.push_back(std::move(item));
  }
  check_manifest(manifest, batch_id);
  const std::string text = manifest_json(manifest);
  if (text.size() > kMaxRecordBytes) throw Error(std::string(kManifestTooLarge));
  platform::durable_file::write_new_file(incoming / kManifestName, text);
  // Flushed before the rename, so that a crash cannot show a batch in ready whose folder entries
  // never reached the disk.
  platform::durable_file::sync_folder(incoming);
  const fs::path target = ready / batch_id;
  if (const auto moved = platform::durable_file::rename_entry(incoming, target)) fail_errno(target, moved.value());
  // The staging path is gone after the rename, so there is nothing left to clean up.
  staged.keep = true;
  platform::durable_file::sync_folder(ready);
  // A rename changes two folders: ready gained an entry and incoming lost one, so both are
  // flushed.
  platform::durable_file::sync_folder(incoming.parent_path());
  return {batch_id, target};
}

fs::path share_desktop_entry(const fs::path& data_home) { return data_home / "applications" / kDesktopEntryName; }

// %F lets one launch receive several selected files, which become one batch. NoDisplay keeps the
// entry out of application menus while its MIME types still count.
std::string share_desktop_entry_text(const fs::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=保存到 Quillora\n"
         "Exec=" +
         desktop_quoted(program.string()) +
         " %F\n"
         "MimeType=application/zip;application/x-zip-compressed;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

// The entry goes first: if writing it throws, the registration file is not touched and does not
// announce an entry that was never written.
void register_share_target(const fs::path& data_home, const fs::path& inbox_root, const fs::path& program) {
  write_atomically(share_desktop_entry(data_home), share_desktop_entry_text(program));
  Json registration = Json::object();
  registration["state"] = "send-to-only";
  write_atomically(inbox_root.parent_path() / kRegistrationFileName, registration.dump());
}

// Compares the whole text, so an entry that names another program path or was edited counts as not
// registered.
bool share_target_registered(const fs::path& data_home, const fs::path& program) {
  std::ifstream in(share_desktop_entry(data_home), std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text == share_desktop_entry_text(program);
}

}  // namespace quillora::wechat
