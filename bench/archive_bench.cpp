// archive_bench: a notes archive of a large library written and imported back,
// each against its floor.
//
//   archive_bench [CORPUS]      (default /tmp/quillora-corpus-20k)
//
// The first 19,999 notes of CORPUS (in path order, leaving out a name that
// differs from an earlier one in letter case only) are copied into a fresh
// notes folder, so that the archive holds 20,000 entries with its manifest,
// the most an import takes. All folders lie in one temporary folder on one
// file system; the local data folder is moved there through XDG_DATA_HOME.
// In one run:
//   A  prepare_notes_archive of the whole library through the dispatcher;
//   B  `bsdtar --format zip -cf` of the same notes folder;
//   C  import_local_notes_archive of A's archive into a second, empty notes
//      folder and database;
//   D  `bsdtar -xf` of A's archive into a fresh folder, then every note it
//      unpacked saved through note_repository::save_note into a third notes
//      folder and database, one call per note.
// Targets: A at most 2 x B, C at most 2 x D, and the peak resident set of A
// and of C (reset before each) under 200 MiB. See bench/README.md.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "commands/archive_export_commands.h"
#include "core/text.h"
#include "core/uuid.h"
#include "library/note_repository.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

constexpr std::size_t kNotes = 19'999;

// The reply's object; exits with the error text of a failed command.
Json checked(const char* name, bridge::Reply reply) {
  if (const auto* error = std::get_if<std::string>(&reply)) {
    std::fprintf(stderr, "%s failed: %s\n", name, error->c_str());
    std::exit(1);
  }
  return std::get<Json>(std::move(reply));
}

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::exit(1);
}

// The relative paths of the Markdown notes below `root`, sorted.
std::vector<fs::path> note_paths(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".md") out.push_back(fs::relative(e.path(), root));
  std::sort(out.begin(), out.end());
  return out;
}

double shell_seconds(const std::string& command) {
  return bench::seconds([&] { require(std::system(command.c_str()) == 0, command.c_str()); });
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path corpus = argc > 1 ? argv[1] : "/tmp/quillora-corpus-20k";
  require(fs::is_directory(corpus), "no corpus: run ../shared/bench/make-corpus --out /tmp/quillora-corpus-20k --notes 20000");
  const fs::path work = fs::temp_directory_path() / ("quillora-archive-bench-" + uuid::new_v4());
  fs::create_directories(work / "xdg");
  ::setenv("XDG_DATA_HOME", (work / "xdg").c_str(), 1);

  const fs::path notes = work / "notes";
  // An archive may not hold two names that differ in letter case only.
  std::vector<fs::path> chosen;
  std::set<std::string> folded;
  for (auto& rel : note_paths(corpus))
    if (chosen.size() < kNotes && folded.insert(text::to_lower_full(rel.string())).second) chosen.push_back(rel);
  require(chosen.size() == kNotes, "the corpus has fewer than 19,999 notes");
  std::uint64_t note_bytes = 0;
  for (const auto& rel : chosen) {
    fs::create_directories((notes / rel).parent_path());
    fs::copy_file(corpus / rel, notes / rel);
    note_bytes += fs::file_size(notes / rel);
  }
  std::printf("%zu notes, %.1f MiB, load %s\n", chosen.size(), note_bytes / 1048576.0, bench::load_average().c_str());

  const std::atomic<bool> unlocked{false};
  const double start_mib = bench::resident_mib();

  // A and B.
  Json exported;
  double a_peak = 0, a_anon = 0, a_file = 0;
  double a = 0;
  {
    auto app = bench::open_app(work / "data1", notes, unlocked);
    bench::reset_peak();
    bench::RssSampler rss;
    a = bench::seconds([&] {
      exported = checked("prepare_notes_archive",
                         bench::call_command(*app, "prepare_notes_archive", {{"root", fs::canonical(notes).string()}}));
    });
    a_peak = bench::peak_mib();
    rss.stop();
    a_anon = rss.anon_mib();
    a_file = rss.file_mib();
  }
  const fs::path archive = exports::exports_dir() / exported.at("token").get<std::string>() / "notes.zip";
  const double b = shell_seconds("bsdtar --format zip -cf " + bench::quoted((work / "bsdtar.zip").string()) +
                                 " -C " + bench::quoted(notes.string()) + " .");

  // C and D.
  const std::string token = uuid::new_v4();
  fs::create_directories(exports::exports_dir() / token);
  fs::copy_file(archive, exports::exports_dir() / token / "import.zip");
  Json imported;
  double c_peak = 0, c_anon = 0, c_file = 0;
  double c = 0;
  {
    auto app = bench::open_app(work / "data2", work / "notes2", unlocked);
    bench::reset_peak();
    bench::RssSampler rss;
    c = bench::seconds([&] {
      imported = checked("import_local_notes_archive",
                         bench::call_command(*app, "import_local_notes_archive",
                                             {{"root", fs::canonical(work / "notes2").string()}, {"token", token}}));
    });
    c_peak = bench::peak_mib();
    rss.stop();
    c_anon = rss.anon_mib();
    c_file = rss.file_mib();
  }
  require(imported.at("imported").get<std::size_t>() == kNotes, "the import did not take every note");

  const fs::path unpacked = work / "unpacked";
  fs::create_directories(unpacked);
  const double d_extract =
      shell_seconds("bsdtar -xf " + bench::quoted(archive.string()) + " -C " + bench::quoted(unpacked.string()));
  const fs::path notes3 = work / "notes3";
  fs::create_directories(notes3);
  auto conn = db::open(work / "data3.db");
  const auto unpacked_notes = note_paths(unpacked);
  require(unpacked_notes.size() == kNotes, "bsdtar unpacked another number of notes");
  const double d_save = bench::seconds([&] {
    for (const auto& rel : unpacked_notes) {
      const std::string text = bench::read_text(unpacked / rel);
      fs::create_directories((notes3 / rel).parent_path());
      note_repository::save_note(*conn, notes3 / rel, text);
    }
  });
  const double d = d_extract + d_save;

  std::printf("archive %.1f MiB, %zu notes imported; resident at start %.1f MiB\n",
              exported.at("bytes").get<double>() / 1048576.0, imported.at("imported").get<std::size_t>(), start_mib);
  std::printf("database after the import %.1f MiB\n", fs::file_size(work / "data2" / "quillora.db") / 1048576.0);
  std::printf(
      "| step | time | floor | floor time | ratio (<= 2) | peak RSS (< 200 MiB) | of it at most: anonymous, file-backed |\n"
      "|---|---|---|---|---|---|---|\n");
  std::printf("| prepare_notes_archive | %.3f s | bsdtar --format zip -cf | %.3f s | %.2f | %.1f MiB | %.1f, %.1f MiB |\n", a,
              b, a / b, a_peak, a_anon, a_file);
  std::printf(
      "| import_local_notes_archive | %.3f s | bsdtar -xf %.3f s + save_note %.3f s | %.3f s | %.2f | %.1f MiB | %.1f, %.1f MiB |\n",
      c, d_extract, d_save, d, c / d, c_peak, c_anon, c_file);
  std::printf("load %s\n", bench::load_average().c_str());

  conn.reset();
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
