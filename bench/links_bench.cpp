// links_bench: link analysis over real notes folders, one run for several.
//
//   links_bench CORPUS [CORPUS...]
//   links_bench --index WORK CORPUS    copy and index only, into WORK
//   links_bench --work WORK            the timed run over WORK, once
//   links_bench --work WORK --only NAMES   only the named lines (comma-separated:
//                                      step, steps, preview, apply, undo, vstep,
//                                      vsteps); job creation runs first as ever,
//                                      with vectors when a vector line is named,
//                                      and the floor is not measured
//
// Each corpus is copied into a temporary folder and indexed into a fresh
// database (with --index, into WORK/notes and WORK/q.db instead, so that a
// large library's first index is made apart from the timed run). Then,
// beside the floor (`cat` and `sha256sum` of every note, measured in the same
// run), it times whole-library job creation, one review step, one preview
// page, an apply of 60 suggestions and the undo of that batch, against a
// loopback reviewer that answers at once. A second pass creates a job with a
// prefilled cache of 384-float vectors and runs steps on it. Each step runs
// on a thread of its own, as the command's blocking pool runs it (so do the
// preview, the apply and the undo); ten steps
// back to back follow the first. Peak RSS is reset before each line, so each
// line reports its own operation's peak.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "access/path_policy.h"
#include "ai/ai_endpoint.h"
#include "ai/links/apply.h"
#include "ai/links/job_control.h"
#include "ai/links/job_create.h"
#include "ai/links/job_step.h"
#include "ai/links/link_state.h"
#include "ai/links/note_scan.h"
#include "ai/links/options.h"
#include "ai/links/preview.h"
#include "ai/links/undo.h"
#include "ai/links/vectors.h"
#include "core/hash.h"
#include "core/uuid.h"
#include "bench_support.h"
#include "db/database.h"
#include "support/link_peer.h"
#include "db/note_rows.h"

namespace fs = std::filesystem;
using namespace quillora;
using namespace quillora::ai::links;

namespace {

using bench::peak_mib;
using bench::quoted;
using bench::seconds;

constexpr int kStepRun = 10;

// Sampled from the last begin() to the next report().
std::optional<bench::RssSampler> sampler;
double resident_at_begin = 0;  // the floor of the line's peak

void begin() {
  sampler.reset();
  malloc_trim(0);  // what the bench itself freed is not the next operation's
  bench::reset_peak();
  resident_at_begin = bench::resident_mib();
  sampler.emplace();
}

// The peak since the last reset_peak(): each line is its own operation's.
void report(const char* name, double s, double floor) {
  const auto heap = mallinfo2();
  double anon = 0, file = 0;
  if (sampler) {
    sampler->stop();
    anon = sampler->anon_mib();
    file = sampler->file_mib();
  }
  std::printf("  %-30s %8.3f s  %6.2f x floor   peak %7.1f MiB (anon %6.1f, file %6.1f; resident before %5.1f, "
              "heap in use after %5.1f)\n",
              name, s, floor > 0 ? s / floor : 0, peak_mib(), anon, file, resident_at_begin,
              static_cast<double>(heap.uordblks + heap.hblkhd) / 1048576.0);
  std::fflush(stdout);
}

// The corpus copied into WORK/notes and indexed into WORK/q.db.
bool index_copy(const fs::path& corpus, const fs::path& work) {
  const fs::path root = work / "notes";
  fs::create_directories(work);
  if (std::system(("cp -a " + quoted(corpus.string()) + " " + quoted(root.string())).c_str()) != 0) return false;
  auto conn = db::open(work / "q.db");
  path_policy::PathPolicy policy(work / "data");
  policy.set_trusted_root(fs::canonical(root));
  const NoteScan scan = scan_notes(policy, LinkOptions{});
  conn->execute_batch("BEGIN");
  for (const auto& n : scan.notes) db::queries::upsert_note(*conn, uuid::new_v4(), n.title, n.content, n.path);
  conn->execute_batch("COMMIT");
  return true;
}

// The lines a run times; empty for all of them.
// Runs f on a thread of its own, as the command's blocking pool runs every
// link command: a thread's memory comes from the arena an earlier command's
// thread left, as on the pool, not from the main thread's.
template <class F>
void pooled(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

using LineSet = std::set<std::string, std::less<>>;

// The timed run over an indexed copy; the apply and the vector pass write
// into it, so a copy serves one run.
void measure(const fs::path& work, const std::string& name, const LineSet& only = {}) {
  const auto wanted = [&](std::string_view line) { return only.empty() || only.contains(line); };
  const bool vectors = wanted("vstep") || wanted("vsteps");
  const fs::path root = work / "notes";
  const std::string find = "find " + quoted(root.string()) + " -name '*.md' -print0 | xargs -0 ";
  const double floor = !only.empty() ? 0
                                     : seconds([&] { (void)std::system((find + "cat > /dev/null").c_str()); }) +
                                           seconds([&] { (void)std::system((find + "sha256sum > /dev/null").c_str()); });

  db::DbState db{std::make_shared<db::ConnectionCell>(db::open(work / "q.db")),
                 std::make_shared<db::ConnectionCell>(db::open_reader(work / "q.db"))};
  db::Connection& conn = *db.writer->connection;
  path_policy::PathPolicy policy(work / "data");
  policy.set_trusted_root(fs::canonical(root));
  // The bench's own view of the notes: only what the apply needs kept (60
  // pairs of unique titles that do not link each other yet).
  std::size_t note_count = 0;
  std::vector<LinkSuggestion> suggestions;
  std::vector<std::string> ids;
  if (wanted("apply")) {
    NoteScan scan = scan_notes(policy, LinkOptions{});
    note_count = scan.notes.size();
    const auto table = title_counts(scan.notes);
    const auto facts = note_facts(scan.notes, table);
    std::vector<std::size_t> usable;
    for (std::size_t i = 0; i < scan.notes.size() && usable.size() < 120; ++i)
      if (facts[i].target_ok && facts[i].link_targets.empty()) usable.push_back(i);
    for (std::size_t k = 0; k + 60 < usable.size() && suggestions.size() < 60; ++k) {
      const auto& s = scan.notes[usable[k]];
      const auto& t = scan.notes[usable[k + 60]];
      LinkSuggestion x{uuid::new_v4(), s.path, s.title, t.path, t.title, "理由", "e", "e",
                       hash::sha256_hex(s.content), hash::sha256_hex(t.content), "相关"};
      ids.push_back(x.id);
      suggestions.push_back(std::move(x));
    }
  }
  malloc_trim(0);
  if (wanted("apply"))
    std::printf("%s: %zu notes, floor %.3f s, resident after indexing %.1f MiB\n", name.c_str(), note_count, floor,
                bench::resident_mib());
  else
    std::printf("%s: floor not measured, resident after indexing %.1f MiB\n", name.c_str(), bench::resident_mib());

  // The run at 88,000 notes outlasts the peer's default lifetime of two minutes.
  testing::LinkPeer peer(std::chrono::hours(2));
  ai::AiSettings settings;
  LinkState state;
  const std::optional<std::string> model = "m", url = peer.base_url();
  std::optional<LinkJob> job;
  begin();
  report("job creation (whole library)", seconds([&] {
           std::lock_guard lock(db.writer->mutex);
           job = create_link_job(conn, policy, std::nullopt, false, model, url);
         }), floor);
  {
    std::lock_guard lock(db.writer->mutex);
    control_link_job(conn, policy.notes_root(), job->id, "resume", 0);
  }
  StepArgs args{job->id, std::string("k"), model, url};
  const auto step = [&] { pooled([&] { job = run_link_step(state, db, policy, settings, args, {}); }); };
  if (wanted("step")) {
    begin();
    report("one review step", seconds(step), floor);
  }
  if (wanted("steps")) {
    begin();
    const double run = seconds([&] {
      for (int i = 0; i < kStepRun; ++i) step();
    });
    report("10 steps back to back", run, floor);
  }
  std::printf("    cursor %llu, %zu suggestions, status %s\n", static_cast<unsigned long long>(job->cursor),
              job->suggestions.size(), job->status.c_str());
  if (wanted("preview")) {
    begin();
    PreviewArgs preview{std::nullopt, 0, std::string("k"), model, url};
    report("one preview page",
           seconds([&] { pooled([&] { (void)run_link_preview(state, policy, settings, preview, {}); }); }), floor);
  }

  LinkApplyResult applied;
  if (wanted("apply")) {
    begin();
    state.store_plan(LinkPlan{"bench-plan", fs::canonical(root), suggestions});
    report("apply of 60 suggestions",
           seconds([&] { pooled([&] { applied = run_link_apply(state, db, policy, "bench-plan", ids); }); }), floor);
    std::printf("    written %zu, refused %zu\n", applied.changed_paths.size(), applied.failures.size());
  }
  if (applied.undo_id && wanted("undo")) {
    begin();
    report("undo of that batch", seconds([&] {
             pooled([&] {
               std::lock_guard lock(db.writer->mutex);
               (void)undo_link_batch(conn, policy, *applied.undo_id);
             });
           }), floor);
  }

  if (!vectors) return;
  // Vectors: a prefilled cache of 384 floats per chunk, then a job.
  LinkOptions options;
  options.embedding_enabled = true;
  const std::string profile = link_profile(model, url, options);
  std::size_t floats = 0;
  {
    std::lock_guard lock(db.writer->mutex);
    store_link_options(conn, policy.notes_root(), options);
    conn.execute_batch("BEGIN");
    visit_notes(policy, LinkOptions{}, false, [&](ScannedNote&& n) {
      for (const auto& c : note_chunks(n.content, false)) {
        const auto v = testing::LinkPeer::vector_of(c.text, 384);
        store_link_vectors(conn, policy.notes_root(), profile, {c}, {v});
        floats += v.size();
      }
    });
    conn.execute_batch("COMMIT");
  }
  begin();
  report("job creation with vectors", seconds([&] {
           std::lock_guard lock(db.writer->mutex);
           job = create_link_job(conn, policy, std::nullopt, false, model, url);
         }), floor);
  std::printf("    raw float bytes %.1f MiB\n", static_cast<double>(floats * 4) / (1024.0 * 1024.0));
  {
    std::lock_guard lock(db.writer->mutex);
    control_link_job(conn, policy.notes_root(), job->id, "resume", 0);
  }
  args.job_id = job->id;
  if (wanted("vstep")) {
    begin();
    report("one step with vectors", seconds(step), floor);
  }
  if (wanted("vsteps")) {
    begin();
    report("10 steps with vectors", seconds([&] {
             for (int i = 0; i < kStepRun; ++i) step();
           }), floor);
  }
  std::printf("    cursor %llu, %zu suggestions, status %s\n", static_cast<unsigned long long>(job->cursor),
              job->suggestions.size(), job->status.c_str());
}

void run(const fs::path& corpus) {
  const fs::path work = fs::temp_directory_path() / ("links-bench-" + uuid::new_v4());
  if (index_copy(corpus, work)) measure(work, corpus.string());
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  const bool only = mode == "--work" && argc == 5 && std::string_view(argv[3]) == "--only";
  if (argc < 2 || (mode == "--index" && argc != 4) || (mode == "--work" && argc != 3 && !only)) {
    std::fprintf(stderr, "usage: links_bench CORPUS [CORPUS...] | --index WORK CORPUS | --work WORK [--only NAMES]\n");
    return 2;
  }
  LineSet lines;
  if (only) {
    const std::string_view names = argv[4];
    for (std::size_t from = 0; from <= names.size();) {
      const std::size_t comma = std::min(names.find(',', from), names.size());
      lines.emplace(names.substr(from, comma - from));
      from = comma + 1;
    }
    for (const auto& line : lines)
      if (!LineSet{"step", "steps", "preview", "apply", "undo", "vstep", "vsteps"}.contains(line)) {
        std::fprintf(stderr, "unknown line %s\n", line.c_str());
        return 2;
      }
  }
  if (mode == "--index") return index_copy(argv[3], argv[2]) ? 0 : 1;
  if (mode == "--work") {
    const fs::path marker = fs::path(argv[2]) / "timed";
    if (fs::exists(marker)) {
      std::fprintf(stderr, "%s was timed already; index a fresh copy\n", argv[2]);
      return 1;
    }
    std::FILE* f = std::fopen(marker.c_str(), "w");
    if (f) std::fclose(f);
    measure(argv[2], argv[2], lines);
    return 0;
  }
  for (int i = 1; i < argc; ++i) run(argv[i]);
  return 0;
}
