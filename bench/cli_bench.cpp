// The command line's verbs from cold processes beside their floors, all in
// one run: `search` beside `rg -l`, `status` beside `find -name '*.md'`, the
// verbs that name a note (`append`, `backlinks`) beside that walk plus three
// bare durable writes, and `graph export` (the index read whole, no walk).
//
//   cli_bench NOTES_DIR DATA_DIR [RUNS]
//
// NOTES_DIR is changed (`append` writes to one note): give it a copy of a
// corpus. The note's text is put back after the runs, so that repeated runs
// on one copy append to a note of the same size. DATA_DIR is the program's
// data folder; when it holds no database the first `search` indexes every
// note, and that run is timed too. The
// program is build/release/bin/cli/quillora unless QUILLORA_BIN names
// another. When QUILLORA_BIN_BEFORE names a second build, each verb runs with
// both in turn, run for run, and a "before_" line follows each figure.
// Prints one line per figure, medians in milliseconds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

using Run = quillora::bench::TimedRun;
const auto run = quillora::bench::run_timed;

using quillora::bench::median;

struct Figure {
  double median_ms = 0;
  double peak_rss_mib = 0;
};

Figure measure(const std::vector<std::string>& argv, int runs) {
  run(argv);  // warm
  std::vector<double> times;
  double peak = 0;
  for (int i = 0; i < runs; ++i) {
    const Run r = run(argv);
    times.push_back(r.ms);
    peak = std::max(peak, r.peak_rss_mib);
  }
  return {median(times), peak};
}

// The same verb with two programs (argv[0] replaced), run for run in turn.
std::pair<Figure, Figure> measure_both(std::vector<std::string> argv, const std::string& before, int runs) {
  std::vector<std::string> other = argv;
  other[0] = before;
  run(argv);
  run(other);
  std::vector<double> times, before_times;
  double peak = 0, before_peak = 0;
  for (int i = 0; i < runs; ++i) {
    const Run a = run(argv);
    const Run b = run(other);
    times.push_back(a.ms);
    before_times.push_back(b.ms);
    peak = std::max(peak, a.peak_rss_mib);
    before_peak = std::max(before_peak, b.peak_rss_mib);
  }
  return {{median(times), peak}, {median(before_times), before_peak}};
}

// Write a temporary file, fsync it, rename it onto the target, fsync the folder.
double bare_durable_write(const fs::path& folder, int runs) {
  const std::string bytes(3000, 'x');
  const fs::path temp = folder / ".bench-durable.tmp";
  const fs::path target = folder / ".bench-durable";
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
      std::exit(2);
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::exit(2);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  fs::remove(target);
  return median(times);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cli_bench NOTES_DIR DATA_DIR [RUNS]\n");
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path notes = fs::canonical(argv[1]);
  const fs::path data = argv[2];
  const int runs = argc > 3 ? std::atoi(argv[3]) : 9;
  const char* bin_env = std::getenv("QUILLORA_BIN");
  const std::string bin = bin_env ? bin_env : "build/release/bin/cli/quillora";
  fs::create_directories(data);
  ::setenv("QUILLORA_DATA_DIR", data.c_str(), 1);
  ::setenv("QUILLORA_NOTES_DIR", notes.c_str(), 1);

  // The note the naming verbs name: the first Markdown file in path order.
  fs::path note;
  for (auto& e : fs::recursive_directory_iterator(notes))
    if (e.is_regular_file() && e.path().extension() == ".md" && (note.empty() || e.path() < note)) note = e.path();
  const std::string reference = note.lexically_relative(notes).string();

  if (!fs::exists(data / "quillora.db")) {
    const Run first = run({bin, "search", "明月"});
    std::printf("first_index_search_ms %.1f (peak rss %.1f MiB)\n", first.ms, first.peak_rss_mib);
  }
  const Figure find = measure({"find", notes.string(), "-name", "*.md"}, runs);
  const Figure rg = measure({"rg", "-l", "明月", notes.string()}, runs);
  const double durable = bare_durable_write(notes, 4 * runs);
  const char* before_env = std::getenv("QUILLORA_BIN_BEFORE");
  const auto verb = [&](const std::vector<std::string>& argv) {
    if (before_env == nullptr) return std::pair<Figure, Figure>{measure(argv, runs), {}};
    return measure_both(argv, before_env, runs);
  };
  const auto [search, search_before] = verb({bin, "search", "明月"});
  const auto [status, status_before] = verb({bin, "status"});
  const std::string note_text = quillora::bench::read_text(note);
  const auto [append, append_before] = verb({bin, "append", reference, "bench line"});
  const auto [open_tag, open_tag_before] = verb({bin, "backlinks", reference});
  const auto [graph, graph_before] = verb({bin, "graph", "export"});
  if (!note_text.empty()) {
    std::ofstream out(note, std::ios::binary | std::ios::trunc);
    out << note_text;
  }

  std::printf("floor_find_ms %.1f\n", find.median_ms);
  std::printf("floor_rg_l_ms %.1f\n", rg.median_ms);
  std::printf("floor_bare_durable_write_ms %.2f\n", durable);
  const double naming_floor = find.median_ms + 3 * durable;
  for (const bool earlier : {false, true}) {
    if (earlier && before_env == nullptr) break;
    const char* tag = earlier ? "before_" : "";
    const Figure& s = earlier ? search_before : search;
    const Figure& st = earlier ? status_before : status;
    const Figure& a = earlier ? append_before : append;
    const Figure& b = earlier ? open_tag_before : open_tag;
    const Figure& g = earlier ? graph_before : graph;
    std::printf("%ssearch_ms %.1f (%.2fx rg -l; peak rss %.1f MiB)\n", tag, s.median_ms, s.median_ms / rg.median_ms,
                s.peak_rss_mib);
    std::printf("%sstatus_ms %.1f (%.2fx find; peak rss %.1f MiB)\n", tag, st.median_ms, st.median_ms / find.median_ms,
                st.peak_rss_mib);
    std::printf("%sappend_ms %.1f (floor find + 3 durable writes %.1f: %.2fx; peak rss %.1f MiB)\n", tag, a.median_ms,
                naming_floor, a.median_ms / naming_floor, a.peak_rss_mib);
    std::printf("%sbacklinks_ms %.1f (%.2fx the same floor; peak rss %.1f MiB)\n", tag, b.median_ms,
                b.median_ms / naming_floor, b.peak_rss_mib);
    std::printf("%sgraph_export_ms %.1f (peak rss %.1f MiB)\n", tag, g.median_ms, g.peak_rss_mib);
  }
  return 0;
}
