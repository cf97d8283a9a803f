// chat_import_bench: a chat archive through preview and commit beside
// `bsdtar -x` of the same archive.
//
//   chat_import_bench [MESSAGES...]      (default: 100000 10000)
//
// For each message count the program writes a ZIP (the transcript
// "聊天记录.txt" deflated, and 1,000 images of 64 KiB of random bytes
// stored) in a child process, so that none of it counts in this process's
// resident set. Then, in one temporary folder on one file system: `bsdtar
// -xf` of the archive into a fresh folder, and the steps of
// prepare_wechat_chat_import plus commit_wechat_chat_import (the session,
// the preview, the commit under the local operation lock) into a fresh notes
// folder and database. More than 10,000 messages take the raw-text path;
// 10,000 or fewer are parsed. The file system is flushed (syncfs) after bsdtar,
// untimed. Afterwards, in the same folder, the floor: the
// writes the import has to make as bare writes (floor_writes). Prints the
// times, their ratio to the floor (target at most 3) and to bsdtar, and the
// peak resident set of the import (target at most 88 MiB for 100,000
// messages, 4 x the transcript + 64 MiB in general) with the resident set
// before it; the heap an
// earlier count leaves behind stays resident, so give one count per run for
// that figure.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "access/path_policy.h"
#include "bench_support.h"
#include "core/json.h"
#include "core/uuid.h"
#include "db/database.h"
#include "sync/local_operation.h"
#include "wechat/archive_reader.h"
#include "wechat/chat_preview.h"
#include "wechat/note_writer.h"
#include "wechat/sessions.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr int kImages = 1'000;
constexpr std::size_t kImageBytes = 64 * 1024;

// "·<sender>\n<Y>年<M>月<D>日 HH:MM\n<text>\n" per message, one minute apart
// from 1 March 2024 08:00.
std::string transcript(int messages) {
  static const std::array<const char*, 5> senders = {"妈妈", "爸爸", "小明", "Alice", "舅舅"};
  static const std::array<const char*, 6> texts = {
      "今天晚上回家吃饭吗？", "好的，我七点到。", "看 image-12.jpg 这张照片",
      "Meeting moved to Thursday, see the attached plan.", "周末一起去公园散步吧，天气预报说是晴天。", "👍"};
  std::string out;
  std::chrono::sys_time<std::chrono::minutes> at =
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + std::chrono::hours{8};
  for (int i = 0; i < messages; ++i, at += std::chrono::minutes{1}) {
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss hms{at - day};
    char header[64];
    std::snprintf(header, sizeof header, "%d年%u月%u日 %02d:%02d", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()));
    out += std::string("·") + senders[i % senders.size()] + "\n" + header + "\n" + texts[(i * 7) % texts.size()] +
           " #" + std::to_string(i) + "\n";
  }
  return out;
}

void add_entry(archive* a, const std::string& name, const std::string& data, bool deflate) {
  if (deflate) {
    archive_write_zip_set_compression_deflate(a);
  } else {
    archive_write_zip_set_compression_store(a);
  }
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname_utf8(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  archive_entry_set_mtime(e, 1'709'280'000, 0);
  if (archive_write_header(a, e) != ARCHIVE_OK ||
      archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
    std::fprintf(stderr, "zip writer: %s\n", archive_error_string(a));
    std::_Exit(1);
  }
  archive_entry_free(e);
}

// Writes the archive in a child process; returns the transcript's size.
std::size_t make_archive(const fs::path& file, int messages) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string text = transcript(messages);
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK) std::_Exit(1);
    add_entry(a, "聊天记录.txt", text, true);
    std::mt19937_64 rng(static_cast<unsigned>(messages));
    std::string image(kImageBytes, '\0');
    for (int i = 0; i < kImages; ++i) {
      for (std::size_t k = 0; k < image.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(image.data() + k, &v, 8);
      }
      image[0] = static_cast<char>(0xFF);
      image[1] = static_cast<char>(0xD8);
      add_entry(a, "image-" + std::to_string(i) + ".jpg", image, false);
    }
    if (archive_write_close(a) != ARCHIVE_OK) std::_Exit(1);
    archive_write_free(a);
    const std::size_t size = text.size();
    if (::write(fds[1], &size, sizeof size) != sizeof size) std::_Exit(1);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::size_t size = 0;
  if (::read(fds[0], &size, sizeof size) != sizeof size) std::exit(1);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return size;
}

// Copies `source` to `target` with read and write; with `flush`, fsync
// before the close.
void bare_copy(const fs::path& source, const fs::path& target, bool flush) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (in < 0 || out < 0) std::exit(1);
  std::vector<char> block(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(in, block.data(), block.size());
    if (n < 0) std::exit(1);
    if (n == 0) break;
    if (!bench::write_all(out, block.data(), static_cast<std::size_t>(n))) std::exit(1);
  }
  if (flush && ::fsync(out) != 0) std::exit(1);
  ::close(out);
  ::close(in);
}

std::vector<fs::path> regular_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

// The floor of the writes the import must make, as bare writes in the same
// folder: the staging copies (the archive, then every extracted entry, each
// flushed, as the preview does), then what the commit left in the notes
// folder: the commit record flushed, the resource files (the archive and the
// attachments linked to their staged copies, the rest written) flushed
// together by one syncfs, and the note written beside its name, flushed,
// renamed and its folder flushed.
double floor_writes(const fs::path& work, const fs::path& zip) {
  const fs::path staging = work / "floor" / "staging";
  const fs::path library = work / "floor" / "library";
  fs::create_directories(staging / "media");
  fs::create_directories(library / "resources");
  const std::vector<fs::path> extracted = regular_files(work / "bsdtar");
  std::vector<fs::path> resources, notes;
  for (const fs::path& file : regular_files(work / "notes"))
    (file.extension() == ".md" ? notes : resources).push_back(file);
  return bench::seconds([&] {
    bare_copy(zip, staging / "source.zip", true);
    for (std::size_t i = 0; i < extracted.size(); ++i)
      bare_copy(extracted[i], staging / "media" / std::to_string(i), true);
    {
      const std::string record = "{\"root\":\"" + (work / "notes").string() + "\",\"target\":\"" +
                                 (notes.empty() ? std::string() : notes[0].string()) + "\"}";
      const int fd = ::open((staging / ".commit.tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0 || !bench::write_all(fd, record.data(), record.size()) || ::fsync(fd) != 0) std::exit(1);
      ::close(fd);
      fs::rename(staging / ".commit.tmp", staging / "commit.json");
      const int sdir = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sdir < 0 || ::fsync(sdir) != 0) std::exit(1);
      ::close(sdir);
    }
    // The archive and the attachments are linked to their staged copies, as
    // the commit does (same file system); the manifest and notice written.
    std::size_t staged = 0;
    for (std::size_t i = 0; i < resources.size(); ++i) {
      const fs::path target = library / "resources" / std::to_string(i);
      const std::string name = resources[i].filename().string();
      fs::path source;
      if (name.starts_with("original-")) {
        source = staging / "source.zip";
      } else if (name.starts_with("media-")) {
        while (staged < extracted.size() && extracted[staged].extension() == ".txt") ++staged;
        if (staged < extracted.size()) source = staging / "media" / std::to_string(staged++);
      }
      if (source.empty())
        bare_copy(resources[i], target, false);
      else if (::link(source.c_str(), target.c_str()) != 0)
        std::exit(1);
    }
    const int dir = ::open(library.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::syncfs(dir) != 0) std::exit(1);
    for (const fs::path& note : notes) {
      bare_copy(note, library / ".note.tmp", true);
      fs::rename(library / ".note.tmp", library / "note.md");
      if (::fsync(dir) != 0) std::exit(1);
    }
    ::close(dir);
  });
}

void run(const fs::path& base, int messages) {
  const fs::path work = base / std::to_string(messages);
  fs::create_directories(work / "notes");
  fs::create_directories(work / "data");
  fs::create_directories(work / "bsdtar");
  const fs::path zip = work / "家人.zip";
  const std::size_t text_bytes = make_archive(zip, messages);
  const double transcript_mib = static_cast<double>(text_bytes) / (1024.0 * 1024.0);
  std::printf("%d messages (%s path): transcript %.1f MiB, archive %.1f MiB, load %s\n", messages,
              messages > 10'000 ? "raw-text" : "parsed", transcript_mib,
              static_cast<double>(fs::file_size(zip)) / (1024.0 * 1024.0), bench::load_average().c_str());

  const std::string untar = "bsdtar -xf " + bench::quoted(zip.string()) + " -C " + bench::quoted((work / "bsdtar").string());
  const double bsdtar = bench::seconds([&] {
    if (std::system(untar.c_str()) != 0) std::fprintf(stderr, "bsdtar failed\n");
  });
  // What bsdtar left unflushed is flushed now, untimed: else the import's
  // one syncfs would write it.
  {
    const int dir = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::syncfs(dir) != 0) std::exit(1);
    ::close(dir);
  }

  // The two command bodies' steps, without the dispatcher.
  double prepare = 0, commit = 0, peak = 0, before = 0, anon = 0, file = 0;
  {
    db::DbState db{std::make_shared<db::ConnectionCell>(db::open(work / "data" / "quillora.db")),
                   std::make_shared<db::ConnectionCell>(db::open_reader(work / "data" / "quillora.db"))};
    path_policy::PathPolicy policy(work / "data");
    const fs::path root = path_policy::canonicalize(work / "notes");
    policy.set_trusted_root(root);
    wechat::WechatImportState state;
    state.settings.staging_dir = work / "staging";
    const std::string id = uuid::new_v4();
    bench::reset_peak();
    before = bench::resident_mib();
    OrderedJson preview;
    bench::RssSampler sampler;
    prepare = bench::seconds([&] {
      const wechat::SharedSession session = sync::local_operation::run_local_operation([&] {
        return wechat::begin_chat_preview(state, policy, id, root, wechat::staging_dir(state), zip, std::nullopt);
      });
      preview = wechat::preview_json(wechat::run_chat_preview(policy, db, id, zip, *session));
    });
    commit = bench::seconds([&] {
      const wechat::SharedSession session = wechat::take_chat_session(state, id);
      sync::local_operation::run_local_operation([&] {
        std::lock_guard library(policy.switch_mutex());
        std::lock_guard writer(db.writer->mutex);
        (void)wechat::run_chat_import(*session, "家人", "聊天", *db.writer->connection);
      });
      state.remove(id);
    });
    peak = bench::peak_mib();
    sampler.stop();
    anon = sampler.anon_mib();
    file = sampler.file_mib();
    std::printf("  preview: %s messages, %s attachments\n", preview["messageCount"].dump().c_str(),
                preview["attachmentCount"].dump().c_str());
  }
  const double ours = prepare + commit;
  const double floor = floor_writes(work, zip);
  std::printf("  bsdtar -x            %7.3f s\n", bsdtar);
  std::printf("  floor: bare writes   %7.3f s\n", floor);
  std::printf("  prepare              %7.3f s\n", prepare);
  std::printf("  commit               %7.3f s\n", commit);
  std::printf("  prepare + commit     %7.3f s  %5.2f x the floor (target at most 3), %5.2f x bsdtar\n", ours,
              ours / floor, ours / bsdtar);
  std::printf("  peak RSS             %7.1f MiB (target at most %.1f = 4 x transcript + 64), %.1f MiB before\n", peak,
              4 * transcript_mib + 64, before);
  std::printf("  of it at most        %7.1f MiB anonymous, %.1f MiB file-backed\n", anon, file);
}

}  // namespace

int main(int argc, char** argv) try {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100'000, 10'000};
  const fs::path base = fs::temp_directory_path() / ("chat-import-bench-" + std::to_string(::getpid()));
  for (int messages : counts) run(base, messages);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "chat_import_bench: %s\n", e.what());
  return 1;
}
