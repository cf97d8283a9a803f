// The command line's verbs from cold processes beside their floors, all in
// one run: `search` beside `rg -l` on the same query, `status` beside
// `find -name '*.md'`, the verbs that name a note (`append`, `backlinks`)
// beside that walk plus three bare durable writes, and `graph export` (the
// index read whole, no walk). Each verb and its floor run in turn, run for
// run, and the ratio is the median of the runs' ratios, so that it holds
// while the machine's speed drifts.
//
//   cli_bench NOTES_DIR DATA_DIR [RUNS]
//
// NOTES_DIR is changed (`append` writes to one note): give it a copy of a
// corpus. The note's text is put back after the runs, so that repeated runs
// on one copy append to a note of the same size. DATA_DIR is the program's
// data folder; when it holds no database the first `search` indexes every
// note, and that run is timed too. The program is
// build/release/bin/cli/quillora unless QUILLORA_BIN names another. When
// QUILLORA_BIN_BEFORE names a second build, it runs in the same rounds and a
// "before" line follows each figure. QUILLORA_BENCH_QUERIES names the
// searches, separated by spaces (default 明月). Prints one line per figure,
// medians in milliseconds; the peaks are the largest resident sets of the
// runs, mapped pages included.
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
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

using Run = quillora::bench::TimedRun;
// rg exits with 1 when no file matches.
Run run(const std::vector<std::string>& argv) { return quillora::bench::run_timed(argv, argv[0] == "rg" ? 1 : 0); }

using quillora::bench::median;

// Each command's runs, the commands in turn round after round after one
// warm run each.
struct Series {
  std::vector<double> ms;
  double peak_rss_mib = 0;
  double median_ms() const { return median(ms); }
};

std::vector<Series> measure_rounds(const std::vector<std::vector<std::string>>& commands, int runs) {
  std::vector<Series> out(commands.size());
  for (const auto& argv : commands) run(argv);
  for (int i = 0; i < runs; ++i) {
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const Run r = run(commands[c]);
      out[c].ms.push_back(r.ms);
      out[c].peak_rss_mib = std::max(out[c].peak_rss_mib, r.peak_rss_mib);
    }
  }
  return out;
}

// The median of a's runs over b's same runs plus `extra` milliseconds.
double paired_ratio(const Series& a, const Series& b, double extra = 0) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < a.ms.size() && i < b.ms.size(); ++i) ratios.push_back(a.ms[i] / (b.ms[i] + extra));
  return median(ratios);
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
    std::printf("first index (search) %.1f ms (peak rss %.1f MiB)\n", first.ms, first.peak_rss_mib);
  }
  std::vector<std::string> queries;
  {
    const char* listed = std::getenv("QUILLORA_BENCH_QUERIES");
    std::istringstream words(listed ? listed : "明月");
    for (std::string q; words >> q;) queries.push_back(q);
  }
  const double durable = bare_durable_write(notes, 4 * runs);
  std::printf("bare durable write %.2f ms\n", durable);
  const char* before = std::getenv("QUILLORA_BIN_BEFORE");
  const std::vector<std::string> find = {"find", notes.string(), "-name", "*.md"};

  // The verb's runs (and the earlier build's) beside the floor's, and the lines.
  const auto report = [&](const std::string& name, std::vector<std::string> argv, const std::vector<std::string>& floor,
                          const std::string& floor_name, double extra) {
    std::vector<std::vector<std::string>> commands{argv, floor};
    if (before != nullptr) {
      argv[0] = before;
      commands.push_back(argv);
    }
    const std::vector<Series> s = measure_rounds(commands, runs);
    std::printf("floor of %s: %s %.1f ms\n", name.c_str(), floor[0].c_str(), s[1].median_ms());
    for (std::size_t at : {std::size_t{0}, std::size_t{2}}) {
      if (at >= s.size()) break;
      std::printf("%s%s %.1f ms (%.2fx %s, paired; peak rss %.1f MiB)\n", at == 2 ? "before " : "", name.c_str(),
                  s[at].median_ms(), paired_ratio(s[at], s[1], extra), floor_name.c_str(), s[at].peak_rss_mib);
    }
  };
  for (const std::string& q : queries)
    report("search " + q, {bin, "search", q}, {"rg", "-l", q, notes.string()}, "rg -l", 0);
  report("status", {bin, "status"}, find, "find", 0);
  const std::string note_text = quillora::bench::read_text(note);
  const std::string naming_floor = "find + 3 durable writes";
  report("append", {bin, "append", reference, "bench line"}, find, naming_floor, 3 * durable);
  report("backlinks", {bin, "backlinks", reference}, find, naming_floor, 3 * durable);
  if (!note_text.empty()) {
    std::ofstream out(note, std::ios::binary | std::ios::trunc);
    out << note_text;
  }
  {
    std::vector<std::vector<std::string>> commands{{bin, "graph", "export"}};
    if (before != nullptr) commands.push_back({before, "graph", "export"});
    const std::vector<Series> s = measure_rounds(commands, runs);
    for (std::size_t at = 0; at < s.size(); ++at)
      std::printf("%sgraph export %.1f ms (peak rss %.1f MiB)\n", at == 1 ? "before " : "", s[at].median_ms(),
                  s[at].peak_rss_mib);
  }
  return 0;
}
