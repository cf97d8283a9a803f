// The link-analysis commands end to end: a real folder and database, the
// commands through dispatch, and the loopback link peer.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <thread>

#include "ai/links/job_control.h"
#include "ai/links/job_create.h"
#include "ai/links/job_step.h"
#include "ai/links/apply.h"
#include "ai/links/ignore.h"
#include "ai/links/preview.h"
#include "ai/links/retrieval.h"
#include "ai/links/review.h"
#include "ai/links/undo.h"
#include "ai/links/vectors.h"
#include "commands/ai_commands/links/ranking_fixture.h"
#include "links_fixture.h"
#include "ranking_fixture.h"
#include "sync/local_operation.h"
#include "ai/links/link_state.h"
#include "ai/links/note_scan.h"
#include "ai/links/options.h"

namespace quillora::ai::links {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Options are checked before they are stored, and a change then discards what was built under the
// old ones. How much goes depends on the entry: new exclusions remove the jobs, while a new
// embedding model removes the stored vectors too.
TEST_F(LinksTest, SavingOptionsChecksEntriesAndDiscardsStateBuiltUnderOthers) {
  auto save = [&](Json value) { return call("ai_link_save_options", {{"value", value}}); };
  EXPECT_EQ(std::get<std::string>(save({{"request_limit", 0}})), kOptionsOutOfRange);
  EXPECT_EQ(std::get<std::string>(save({{"embedding_model", "   "}})), kOptionsOutOfRange);
  EXPECT_EQ(std::get<std::string>(save({{"embedding_model", std::string(121, 'm')}})), kOptionsOutOfRange);
  for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "C:\\x", "\\\\server\\share"})
    EXPECT_EQ(std::get<std::string>(save({{"excluded_paths", {bad}}})), kExcludedNotRelative) << bad;
  // Zero can be read as a number and fails the range check, whereas -1 is already refused when the
  // arguments are read, so the two errors differ.
  EXPECT_NE(std::get<std::string>(save({{"request_limit", -1}})).find("invalid args `value`"), std::string::npos);
  fs::create_directories(dir_.path() / "outside");
  // The entry "link/x" is a well-formed relative path and passes the checks above. It is refused
  // because the symlink leads out of the library once it is resolved.
  fs::create_symlink(dir_.path() / "outside", root_ / "link");
  EXPECT_EQ(std::get<std::string>(save({{"excluded_paths", {"link/x"}}})), path_policy::kOutsideRoot);

  // The list is stored sorted by bytes and without duplicates, so "D:x" comes before "a\c" and the
  // second "b" is gone. The entries keep their backslash, and the model keeps its outer blanks,
  // although a model of nothing but blanks was refused above.
  const Json stored = std::get<Json>(save({{"excluded_paths", {"b", "D:x", "b", "a\\c"}}, {"embedding_model", " e "}}));
  EXPECT_EQ(stored["excluded_paths"], Json({"D:x", "a\\c", "b"}));
  EXPECT_EQ(stored["embedding_model"], " e ");

  note("a.md", topic("a"));
  const Json job = create_job();
  // This row belongs to a made-up profile and no real chunk. It is there to show which of the
  // later saves clears the vector table.
  exec("INSERT INTO ai_link_vectors(root,profile,content_hash,chunk_index,vector) VALUES('" + root_.string() +
       "','p','h',0,'[1]')");
  // The entries arrive in another order than the stored one. Because both lists are sorted before
  // they are compared, this is no change, and the job survives.
  save({{"excluded_paths", {"b", "D:x", "a\\c"}}, {"embedding_model", " e "}});  // equal: nothing discarded
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_jobs"), 1);
  // Dropping two exclusions changes which notes a job would cover, so the job goes. A vector
  // depends on the model and the text, not on the exclusions, and stays.
  save({{"excluded_paths", {"b"}}, {"embedding_model", " e "}});
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_jobs"), 0);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_vectors"), 1);
  save({{"embedding_model", "other"}});
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_vectors"), 0);
  EXPECT_EQ(err("ai_link_control", {{"jobId", job["id"]}, {"action", "pause"}, {"extraRequests", 0}}), kJobGone);
}

// Left out without a warning are the trash, the lower-case resource folder, hidden files, the
// upper-case extension, symlinks to files and folders, and a name that is not UTF-8. A note over
// the size limit is treated differently: it stays in the list without its content and is counted
// in a warning.
TEST_F(LinksTest, ScanFollowsTheVisibilityAndSizeRules) {
  write("_quillora_x/a.md", "a");
  write("assets.md", "b");
  write(".trash/t.md", "t");
  write("Assets/x.md", "x");
  write("assets/y.md", "y");
  write("sub/.hidden.md", "h");
  write("upper.MD", "u");
  write("Archive/a.md", "a");
  write("Archive 2/b.md", "b");
  write("Archived.md", "c");
  // These two files sit on both sides of the limit: `kMaxNoteBytes` is still read in full, and one
  // byte more is not.
  write("exact.md", std::string(kMaxNoteBytes, 'x'));
  write("big.md", std::string(kMaxNoteBytes + 1, 'x'));
  fs::create_symlink(root_ / "assets.md", root_ / "linked.md");
  fs::create_directories(dir_.path() / "elsewhere");
  std::ofstream(dir_.path() / "elsewhere" / "e.md") << "e";
  fs::create_directory_symlink(dir_.path() / "elsewhere", root_ / "dirlink");
  write(std::string("bad\xff") + ".md", "name is not UTF-8");
  LinkOptions options;
  // An exclusion covers a whole path component, not a prefix of a name. "Archive/a.md" is dropped,
  // while "Archive 2/b.md" and "Archived.md" stay.
  options.excluded_paths = {"Archive"};
  const NoteScan scan = scan_notes(*policy, options);
  std::vector<std::string> rel;
  for (const auto& n : scan.notes) rel.push_back(fs::path(n.path).lexically_relative(root_).string());
  // "Assets" is the user's folder; only "assets" is the resource folder.
  EXPECT_EQ(rel, (std::vector<std::string>{"Archive 2/b.md", "Archived.md", "Assets/x.md", "_quillora_x/a.md",
                                           "assets.md", "big.md", "exact.md"}));
  EXPECT_EQ(scan.warnings, (std::vector<std::string>{"1 篇超过 1 MB 的笔记未参与内容分析。"}));
  // The notes are in byte order of their paths, so index 5 is big.md and index 6 is exact.md. A
  // file added to this test that sorts before them would shift both.
  EXPECT_TRUE(scan.notes[5].content.empty());
  EXPECT_EQ(scan.notes[6].content.size(), kMaxNoteBytes);

  // Content that is not UTF-8 stops the whole scan with an error that names the file, unlike a bad
  // file name, which is passed over silently.
  write("broken.md", "ok \xff");
  const std::string failure = testing::thrown_text([&] { scan_notes(*policy, LinkOptions{}); });
  EXPECT_TRUE(failure.starts_with(std::string(kUnreadablePrefix) + (root_ / "broken.md").string() + ": ")) << failure;
}

// Follows a job through its states: it is created as "ready", `resume` lets it run, and steps
// carry it to "done". The suggestion is then applied and undone, and the note must end up byte for
// byte as it began.
TEST_F(LinksTest, JobRunsToDoneThenAppliesAndUndoes) {
  const auto a = note("a.md", topic("甲"));
  const auto b = note("b.md", topic("乙"));
  note("c.md", "完全无关的内容 zebra");
  Json job = create_job();
  ASSERT_EQ(job["status"], "ready");
  // The page gets the number of sources, never their list.
  EXPECT_EQ(job["source_count"], 3);
  EXPECT_FALSE(job.contains("sources"));
  EXPECT_EQ(job.dump().find("c.md"), std::string::npos);
  // The estimate takes one request for each of the three sources. One is used in the end: a.md is
  // sent with b.md, the pair is not asked for again from b.md, and c.md shares no terms with the
  // others.
  EXPECT_EQ(job["estimated_requests"], 3);
  const std::string id = job["id"];
  EXPECT_EQ(step(id)["status"], "ready");  // not running: unchanged, nothing charged
  EXPECT_EQ(peer.chat_count(), 0u);
  control(id, "resume");
  job = run_to_end(id);
  ASSERT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(job["source_count"], 3);
  EXPECT_FALSE(job.contains("sources"));
  ASSERT_EQ(job["suggestions"].size(), 1u);  // b -> a is dropped as a duplicate pair
  const Json s = job["suggestions"][0];
  EXPECT_EQ(s["source_path"], a);
  EXPECT_EQ(s["target_path"], b);
  EXPECT_EQ(s["relation"], "补充");
  EXPECT_EQ(job["requests_used"], 1);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_requests WHERE automatic=0"), 1);
  EXPECT_EQ(peer.chat_count(), 1u);
  // The message content is itself JSON in a string, so the body is parsed first and the content of
  // its second message after that.
  const Json sent = Json::parse(Json::parse(peer.requests()[0].body)["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(sent[0]["source_title"], "a");

  const std::string before = read(a);
  const Json result = apply(id, {s["id"].get<std::string>()});
  ASSERT_TRUE(result["undo_id"].is_string()) << result.dump();
  EXPECT_EQ(result["changed_paths"], Json({a}));
  EXPECT_EQ(result["link_count"], 1);
  // The marker carries the suggestion's id, which ties the written line to its change record. The
  // undo has to remove the blank line and the heading as well, since the note is compared with
  // `before` below.
  EXPECT_EQ(read(a), before + "\n\n## 相关笔记\n- [[b]]<!--quillora-ai-link:" + s["id"].get<std::string>() +
                         "-->：两篇笔记内容互相补充\n");
  EXPECT_EQ(text_of("SELECT state FROM ai_link_changes"), "applied");
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM backlinks"), 1);
  EXPECT_EQ(ok("ai_link_dashboard", Json::object())["jobs"][0]["suggestions"].size(), 0u);  // applied source left the job
  EXPECT_EQ(ok("ai_link_dashboard", Json::object())["jobs"][0]["source_count"], 3);
  EXPECT_FALSE(ok("ai_link_dashboard", Json::object())["jobs"][0].contains("sources"));
  const Json dash = ok("ai_link_dashboard", Json::object());
  EXPECT_EQ(dash["history"][0]["remaining"], 1);

  const Json undone = ok("ai_undo_links", {{"undoId", result["undo_id"]}});
  EXPECT_EQ(undone["changed_paths"], Json({a}));
  // A null `undo_id` says that nothing of this batch is left to undo. Repeating the undo is then
  // no error and changes no file.
  EXPECT_TRUE(undone["undo_id"].is_null());
  EXPECT_EQ(read(a), before);
  EXPECT_EQ(text_of("SELECT state FROM ai_link_changes"), "undone");
  const Json again = ok("ai_undo_links", {{"undoId", result["undo_id"]}});
  EXPECT_TRUE(again["changed_paths"].empty());
  EXPECT_EQ(ok("ai_link_dashboard", Json::object())["history"][0]["remaining"], 0);
}

// The charge is kept because the request did go out, whatever came back. The cursor stays at 0, so
// the next step after a resume sends the same source again.
TEST_F(LinksTest, PeerFaultsFailTheJobKeepTheChargeAndResumeRepeatsTheSource) {
  note("a.md", topic("甲"));
  note("b.md", topic("乙"));
  const std::string id = create_job()["id"];
  control(id, "resume");
  // The cases separate an error status, a body that breaks off, an answer that does not come in
  // time, and a reply that arrives whole but whose content cannot be used. The status and
  // transport errors have their own texts, and the last two share one.
  struct Fault {
    std::function<void()> arm;
    std::string prefix;
  } faults[] = {
      {[&] { peer.enqueue(testing::LinkPeer::status(500)); }, "AI服务返回错误 (500"},
      {[&] { peer.enqueue(testing::LinkPeer::status(429)); }, "AI服务返回错误 (429"},
      {[&] { peer.enqueue(testing::LinkPeer::cut_body()); }, "解析AI响应失败: "},
      {[&] { peer.enqueue(testing::LinkPeer::stall(5s)); }, "AI请求失败: "},
      {[&] { peer.set_review_fault(testing::ReviewFault::prose_first); }, std::string(kBadReply)},
      {[&] { peer.set_review_fault(testing::ReviewFault::no_content); }, std::string(kBadReply)},
  };
  std::uint64_t used = 0;
  for (auto& f : faults) {
    f.arm();
    const Json job = step(id);
    // An enqueued response is used up by one request, but a review fault stays set until it is
    // cleared. Without this line the last fault would also spoil the run to the end below.
    peer.set_review_fault(testing::ReviewFault::none);
    ++used;
    EXPECT_EQ(job["status"], "failed");
    EXPECT_TRUE(job["error"].get<std::string>().starts_with(f.prefix)) << job["error"];
    EXPECT_EQ(job["cursor"], 0);
    EXPECT_EQ(job["requests_used"], used);
    control(id, "resume");
  }
  // Six faults have cost six requests, and the run that succeeds needs one more for the pair,
  // which makes 7. That is within the default limit of 20, so the job is not stopped by its
  // budget.
  const Json job = run_to_end(id);
  EXPECT_EQ(job["status"], "done");
  EXPECT_EQ(job["requests_used"], used + 1);
  EXPECT_EQ(job["suggestions"].size(), 1u);
}

TEST_F(LinksTest, SecretsStayOutOfJobsAndFailureTexts) {
  note("a.md", topic("甲"));
  note("b.md", topic("乙"));
  std::string url = peer.base_url();
  // Puts a user name and password into the URL right after the two slashes. The stalled request
  // then fails with a transport error, the kind of text that could quote the URL it was sent to.
  url.insert(url.find("//") + 2, "user:hunter2@");
  const std::string id = create_job({{"baseUrl", url}})["id"];
  control(id, "resume");
  peer.enqueue(testing::LinkPeer::stall(5s));
  const Json job = ok("ai_link_step", {{"jobId", id}, {"apiKey", "sk-secret-9"}, {"model", "m"}, {"baseUrl", url}});
  ASSERT_EQ(job["status"], "failed");
  // The stored job is checked as well as the reply, because text kept in the database would come
  // back with later dashboards.
  const std::string stored = text_of("SELECT value FROM ai_link_jobs");
  for (const std::string& text : {job.dump(), stored}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-secret-9"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quillora::ai::links

namespace quillora::ai::links {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A step holds no lock that keeps `pause` or a change of library from going through while its
// request is out. What happens to the reply depends on what changed: after a pause it is kept,
// after a switch it is dropped.
TEST_F(LinksTest, OverlappingStepsPauseAndLibrarySwitchDuringAStall) {
  note("a.md", topic("甲"));
  note("b.md", topic("乙"));
  const std::string id = create_job()["id"];
  control(id, "resume");
  testing::ScriptedResponse slow = testing::LinkPeer::stall(1500ms);
  peer.enqueue(slow);
  // The step runs on its own thread, and the loop after it waits until the peer has counted the
  // request. From then on the step is known to be in flight, and the calls below really overlap
  // with it.
  auto first = std::async(std::launch::async, [&] { return call("ai_link_step", with_peer({{"jobId", id}})); });
  while (peer.chat_count() == 0) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(err("ai_link_step", with_peer({{"jobId", id}})), kStepBusy);
  EXPECT_EQ(err("ai_apply_links", {{"planId", id}, {"suggestionIds", {"x"}}}), "请等当前关联请求结束后再写入");
  control(id, "pause");
  const Json paused = std::get<Json>(first.get());
  EXPECT_EQ(paused["status"], "paused");  // the outcome is still recorded
  // The cursor has moved on although the job was paused during the request, so a later resume does
  // not pay for this source twice. The peer's count of 1 shows that the refused second step sent
  // nothing.
  EXPECT_EQ(paused["cursor"], 1);
  EXPECT_EQ(peer.chat_count(), 1u);

  const auto other = dir_.path() / "other";
  fs::create_directories(other);
  note("c.md", topic("丙"));
  const std::string id2 = create_job()["id"];
  control(id2, "resume");
  peer.enqueue(slow);
  auto third = std::async(std::launch::async, [&] { return call("ai_link_step", with_peer({{"jobId", id2}})); });
  while (peer.chat_count() < 2) std::this_thread::sleep_for(10ms);
  // The root changes after the second request has reached the peer and before its answer. The
  // reply belongs to the old library, so the step ends with an error instead of storing
  // suggestions.
  policy->set_trusted_root(fs::canonical(other));
  EXPECT_EQ(std::get<std::string>(third.get()), kSwitchedDuringRequest);
  // The first root is put back before the job is read. The row shows what the failed step left
  // behind: the charge, and a cursor that still points at the same source.
  policy->set_trusted_root(root_);
  const LinkJob stored = parse_link_job(text_of("SELECT value FROM ai_link_jobs WHERE id='" + id2 + "'"));
  EXPECT_EQ(stored.requests_used, 1u);  // charged, nothing of the reply kept
  EXPECT_EQ(stored.cursor, 0u);
}

// A step sends one batch of at most 16 chunks, and the job moves to its review phase when no chunk
// lacks a vector. The long note has to give 17 chunks or more, so that the first batch is full and
// a further one is needed.
TEST_F(LinksTest, EmbeddingFillsSixteenThenOneThenReviews) {
  ok("ai_link_save_options", {{"value", {{"embedding_enabled", true}}}});
  std::string long_text;
  for (int i = 0; i < 4000; ++i) long_text += "词" + std::to_string(i % 97) + " ";
  note("a.md", long_text);
  const std::size_t chunks = note_chunks(long_text).size();
  ASSERT_GE(chunks, 17u);
  note("b.md", "短笔记 apple");
  Json job = create_job();
  // The extra one is the single chunk of b.md. Adding 15 before the division rounds up: 18 pending
  // chunks give 33 / 16 = 2 batches, and with one request for each of the two sources the estimate
  // is 4.
  const std::uint64_t pending = chunks + 1;
  EXPECT_EQ(job["estimated_requests"], 2 + (pending + 15) / 16);
  const std::string id = job["id"];
  control(id, "resume");
  job = step(id);
  EXPECT_EQ(job["phase"], "embedding");
  EXPECT_EQ(peer.embed_inputs().at(0).size(), 16u);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_vectors"), 16);
  // The first step has sent 16 already, so the loop starts there. With 18 pending it runs once,
  // and at 34 the condition ends it with the last, partly filled batch sent.
  for (std::uint64_t sent = 16; sent < pending; sent += 16) job = step(id);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_vectors"), static_cast<std::int64_t>(pending));
  EXPECT_EQ(peer.embed_count(), (pending + 15) / 16);
  job = run_to_end(id);
  EXPECT_EQ(job["phase"], "review");
  EXPECT_EQ(job["status"], "done");
  // The count is the same as before the run to the end: the review steps use the stored vectors
  // and embed nothing again.
  EXPECT_EQ(peer.embed_count(), (pending + 15) / 16);
}

// A step scans the files, compares its source with the vector table's rows
// in one pass and reads its candidates' texts back from the files: its
// candidates are the in-memory scorer's, bit for bit. Rows that hold no
// vector count as missing: the chunk goes to the embedding first.
TEST_F(LinksTest, StepOverFilesAndStoredVectorsRanksAsInMemory) {
  // Both options are needed: embedding for the first plan, and automatic jobs because the stored
  // job is turned into an automatic one further down.
  ok("ai_link_save_options", {{"value", {{"embedding_enabled", true}, {"auto_enabled", true}}}});
  for (const auto& n : ranking::fixture_notes()) note(n.title + ".md", n.content);
  const NoteScan scan = scan_notes(*policy, LinkOptions{});
  const auto chunks = chunk_lists(scan.notes);
  const auto vectors = ranking::fixture_vectors(chunks);
  const std::optional<std::string> model = "m", url = peer.base_url();
  LinkJob job;
  // Collects the first two different hashes for which the fixture has no vector. They get rows
  // that exist but cannot be used, which is a separate case from having no row.
  std::vector<std::string> unusable;
  {
    std::lock_guard lock(db_->writer->mutex);
    db::Connection& conn = *db_->writer->connection;
    job = *create_link_job(conn, *policy, std::nullopt, false, model, url);
    for (const auto& list : chunks)
      for (const auto& c : list) {
        if (const auto it = vectors.find(c.hash); it != vectors.end())
          store_link_vectors(conn, root_, job.profile, {c}, {it->second});
        else if (unusable.size() < 2 && std::find(unusable.begin(), unusable.end(), c.hash) == unusable.end())
          unusable.push_back(c.hash);
      }
    job.status = "running";
    save_link_job(conn, root_, job);
  }
  ASSERT_EQ(unusable.size(), 2u);
  // The first row is valid JSON but has length zero, so no direction can be compared. The second
  // breaks off in the middle of the array and cannot be parsed.
  exec("INSERT INTO ai_link_vectors VALUES('" + root_.string() + "','" + job.profile + "','" + unusable[0] +
       "',0,'[0,0]'),('" + root_.string() + "','" + job.profile + "','" + unusable[1] + "',0,'[1,')");

  // The estimate's count: each hash without a usable vector once, however
  // often it is given.
  std::vector<std::array<unsigned char, 32>> digests;
  // Going over the notes twice gives each digest at least two times, so a count per entry instead
  // of per hash would come out too high.
  for (int twice = 0; twice < 2; ++twice)
    for (const auto& n : scan.notes)
      for (const auto& d : note_chunk_digests(n.content)) digests.push_back(d);
  {
    std::lock_guard lock(db_->writer->mutex);
    EXPECT_EQ(count_without_vectors(*db_->writer->connection, root_, job.profile, digests),
              chunk_hashes_without_vectors(chunks, vectors).size());
  }
  // Reads the setting from the reader connection, which outlives the step. A small cache left on
  // it would slow down later reads by other code.
  const auto cache_size = [&] {
    return db_->reader->connection->sqlite().execAndGet("PRAGMA cache_size").getInt();
  };
  const int reader_cache = cache_size();

  StepPlan plan = prepare_link_step(*db_, *policy, job.id, job.profile);
  EXPECT_EQ(cache_size(), reader_cache);  // the pass's small cache is given back
  const auto* embed = std::get_if<EmbedPlan>(&plan);
  ASSERT_NE(embed, nullptr);
  std::vector<NoteChunk> pending;  // without a vector, in scan order, each hash once
  for (const auto& list : chunks)
    for (const auto& c : list)
      if (!vectors.contains(c.hash) && pending.size() < kEmbedBatch &&
          std::none_of(pending.begin(), pending.end(), [&](const NoteChunk& p) { return p.hash == c.hash; }))
        pending.push_back(c);
  ASSERT_EQ(embed->batch.size(), pending.size());
  // The first pending chunk is the one with the all-zero row. It would be absent here if the mere
  // presence of a row counted as a vector.
  EXPECT_EQ(embed->batch[0].hash, unusable[0]);
  for (std::size_t k = 0; k < pending.size(); ++k) {
    EXPECT_EQ(embed->batch[k].hash, pending[k].hash);
    EXPECT_EQ(embed->batch[k].text, pending[k].text);
  }

  // An automatic job does not embed: it ranks with the vectors there are.
  std::set<std::size_t> ranked;
  for (std::uint64_t cursor = 0; cursor < job.sources.size(); ++cursor) {
    {
      std::lock_guard lock(db_->writer->mutex);
      // The stored job is rewritten for each cursor with a fresh budget, so that earlier rounds
      // neither use up its requests nor move its position.
      job.automatic = true;
      job.cursor = cursor;
      job.request_limit = 100;
      job.requests_used = 0;
      save_link_job(*db_->writer->connection, root_, job);
    }
    // Automatic requests are also limited per hour across jobs. Clearing the table keeps that
    // limit from ending the loop after a few sources.
    exec("DELETE FROM ai_link_requests");
    plan = prepare_link_step(*db_, *policy, job.id, job.profile);
    const auto* review = std::get_if<ReviewPlan>(&plan);
    ASSERT_NE(review, nullptr) << cursor;
    // The step may pass over sources without candidates, so the source it reached can lie behind
    // the cursor. It is therefore looked up by path, and `ranked` is a set because two cursors can
    // lead to the same source.
    std::size_t source = 0;
    while (scan.notes[source].path != review->notes[review->source].path) ++source;
    ranked.insert(source);
    const auto want = select_candidates(scan.notes, chunks, source, vectors, {});
    ASSERT_EQ(review->candidates.size(), want.size()) << source;
    for (std::size_t k = 0; k < want.size(); ++k) {
      const auto& got = review->candidates[k];
      EXPECT_EQ(review->notes[got.target].path, scan.notes[want[k].target].path) << source;
      // The scores are compared for exact equality, without a tolerance. A change in the order of
      // the floating-point sums can be enough to fail here.
      EXPECT_EQ(got.score, want[k].score) << source;
      EXPECT_EQ(got.source_excerpt, want[k].source_excerpt) << source;
      EXPECT_EQ(got.target_excerpt, want[k].target_excerpt) << source;
      EXPECT_EQ(review->fingerprints[got.target], hash::sha256_hex(scan.notes[want[k].target].content));
    }
  }
  // Guards against a loop that checks the same few sources again and again: at least 20 different
  // ones must have been ranked.
  EXPECT_GE(ranked.size(), 20u);
}

// A run of sources without candidates (no shared terms, no chunks, or only
// targets they link already) is passed over in one step with fewer scans
// than sources; the source reached ranks as on its own, and the cursor
// stands at it. A run to the end finishes the job.
TEST_F(LinksTest, StepPassesARunOfSourcesWithoutCandidatesInFewScans) {
  // The tripled letter is part of each word, as in "aaamango" and "bbbmango", so two of these
  // notes have no word in common. The loops below use the letters a to j and m to r, which do not
  // overlap.
  const auto lonely = [](char c) {
    const std::string p(3, c);
    return p + "mango " + p + "kiwi " + p + "plum " + p + "fig";
  };
  for (int i = 0; i < 10; ++i) note("a0" + std::to_string(i) + ".md", lonely(static_cast<char>('a' + i)));
  note("b-links.md", topic("linked") + " [[z-one]] [[z-two]]");
  note("c-empty.md", "");
  note("z-one.md", topic("one"));
  note("z-two.md", topic("two"));
  for (int i = 0; i < 6; ++i) note("zz" + std::to_string(i) + ".md", lonely(static_cast<char>('m' + i)));
  const NoteScan scan = scan_notes(*policy, LinkOptions{});
  LinkJob job;
  // Stores the job at the given cursor as running and prepares one step from there. The writer
  // lock ends with the inner block, before `prepare_link_step` is handed the whole database.
  const auto run_from = [&](std::uint64_t cursor) {
    {
      std::lock_guard lock(db_->writer->mutex);
      job.cursor = cursor;
      job.status = "running";
      save_link_job(*db_->writer->connection, root_, job);
    }
    return prepare_link_step(*db_, *policy, job.id, job.profile);
  };
  {
    std::lock_guard lock(db_->writer->mutex);
    job = *create_link_job(*db_->writer->connection, *policy, std::nullopt, false, std::string("m"),
                           peer.base_url());
  }
  ASSERT_EQ(job.sources.size(), 20u);
  // By path, the ten lonely notes are 0 to 9, b-links.md is 10, c-empty.md is 11, z-one.md is 12
  // and z-two.md is 13, followed by six more lonely ones. The cursors used below rest on this
  // order.
  ASSERT_TRUE(job.sources[12].ends_with("z-one.md"));

  // The counter keeps running between calls, so the test takes the difference. From cursor 0 the
  // scans cover source 0, then 1 to 4, then 5 onwards, and source 12 falls into the third.
  std::uint64_t scans = step_corpus_scans();
  StepPlan plan = run_from(0);
  const auto* review = std::get_if<ReviewPlan>(&plan);
  ASSERT_NE(review, nullptr);
  EXPECT_EQ(review->job.cursor, 12u);
  EXPECT_EQ(step_corpus_scans() - scans, 3u);  // 1, then 4, then 16 sources
  const std::size_t source = 12;
  ASSERT_EQ(scan.notes[source].path, review->notes[review->source].path);
  const auto want = select_candidates(scan.notes, chunk_lists(scan.notes), source, {}, {});
  ASSERT_EQ(want.size(), 1u);
  ASSERT_EQ(review->candidates.size(), 1u);
  EXPECT_EQ(review->notes[review->candidates[0].target].path, scan.notes[want[0].target].path);
  EXPECT_EQ(review->candidates[0].score, want[0].score);
  EXPECT_EQ(review->candidates[0].source_excerpt, want[0].source_excerpt);

  scans = step_corpus_scans();
  // Sources 14 to 19 have no candidates. The step reaches the end of the list without a request to
  // send, so it returns the job itself, done and with the cursor at the number of sources.
  plan = run_from(14);
  const auto* unchanged = std::get_if<UnchangedPlan>(&plan);
  ASSERT_NE(unchanged, nullptr);
  EXPECT_EQ(unchanged->job.status, "done");
  EXPECT_EQ(unchanged->job.cursor, 20u);
  // Growing as above, 1, 4 and the last 1 cover the six sources in 3 scans. The test asks just for
  // fewer than one scan per source, which leaves room to change the growth.
  EXPECT_LT(step_corpus_scans() - scans, 6u);
}

TEST_F(LinksTest, BadVectorsFailTheJobAndWriteNoRows) {
  ok("ai_link_save_options", {{"value", {{"embedding_enabled", true}}}});
  note("a.md", topic("甲"));
  note("b.md", topic("乙"));
  // The replies have too few vectors, a value that is not a number, zeros, or vectors of unequal
  // length. The batch is stored whole or not at all, so the vectors that look usable in a mixed
  // reply leave no rows either.
  for (auto fault : {testing::EmbedFault::short_count, testing::EmbedFault::nan, testing::EmbedFault::zeros,
                     testing::EmbedFault::mixed_lengths}) {
    peer.set_embed_fault(fault);
    const std::string id = create_job()["id"];
    control(id, "resume");
    const Json job = step(id);
    EXPECT_EQ(job["status"], "failed");
    EXPECT_EQ(job["error"], kBadVectors);
    EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_vectors"), 0);
  }
  // A service of this kind can review links but has no embeddings. The job can still be created,
  // and the step then fails with a text that tells the user which setting to change.
  const std::string failed = ok("ai_link_create_job", {{"automatic", false},
                                                       {"expectedRoot", root_.string()},
                                                       {"model", "m"},
                                                       {"baseUrl", peer.anthropic_base_url()}})["id"];
  control(failed, "resume");
  const Json job = ok("ai_link_step", {{"jobId", failed}, {"apiKey", "k"}, {"model", "m"}, {"baseUrl", peer.anthropic_base_url()}});
  EXPECT_EQ(job["error"], std::string(kEmbedFailedPrefix) +
                              "Anthropic Messages 接口不提供嵌入模型，请为向量搜索配置 OpenAI 兼容服务" +
                              std::string(kEmbedFailedSuffix));
}

// A closed gate is not an error: the creation returns null and nothing is shown to the user.
// Errors are kept for wrong calls, such as an automatic job without a note or one for another
// library.
TEST_F(LinksTest, AutomaticJobsAreGatedByOptionsHourlyLimitAndCache) {
  const auto a = note("a.md", topic("甲"));
  note("b.md", topic("乙"));
  const Json automatic = {{"automatic", true}, {"scopePath", a}};
  EXPECT_TRUE(create_job(automatic).is_null());  // off
  ok("ai_link_save_options", {{"value", {{"auto_enabled", true}}}});
  EXPECT_EQ(err("ai_link_create_job", {{"automatic", true}, {"expectedRoot", root_.string()}}), kAutoNeedsNote);
  // Five requests in the hour still leave room for a sixth. The step below uses it, and the next
  // creation is then refused by the count.
  for (int i = 0; i < 5; ++i) exec("INSERT INTO ai_link_requests(root,automatic) VALUES('" + root_.string() + "',1)");
  Json job = create_job(automatic);
  ASSERT_FALSE(job.is_null());
  EXPECT_EQ(job["request_limit"], 1);
  EXPECT_EQ(job["estimated_requests"], 1);
  const std::string id = job["id"];
  // An automatic job is fixed at its single request, so it cannot be given more. The same action
  // without extra requests is accepted on the next line.
  EXPECT_NE(err("ai_link_control", {{"jobId", id}, {"action", "resume"}, {"extraRequests", 1}}), "");
  control(id, "resume");
  job = step(id);  // the 6th automatic request of the hour
  EXPECT_EQ(job["status"], "done") << job.dump();
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_auto_cache"), 1);
  EXPECT_TRUE(create_job(automatic).is_null());  // 6 in the hour
  // Takes the hourly limit out of the way, so that the null on the next line can come from the
  // cache alone.
  exec("DELETE FROM ai_link_requests");
  EXPECT_TRUE(create_job(automatic).is_null());  // cache hit: same content and profile
  // Another model gives another profile, and the cached result for the same content no longer
  // applies.
  EXPECT_FALSE(create_job({{"automatic", true}, {"scopePath", a}, {"model", "other"}}).is_null());
  EXPECT_EQ(err("ai_link_create_job", {{"automatic", false}, {"expectedRoot", (dir_.path() / "gone").string()}}),
            kLibrarySwitched);
}

TEST_F(LinksTest, PreviewPagesFortyFiveSourcesAndKeepsEightPlans) {
  // Starting the numbers at 100 gives them three digits each, so that the order by name is also
  // the order by number.
  for (int i = 0; i < 45; ++i) note("p/n" + std::to_string(100 + i) + ".md", "独立内容" + std::to_string(i));
  const std::string scope = (root_ / "p").string();
  Json args = {{"scopePath", scope}, {"baseUrl", "https://ai.invalid"}};
  std::vector<std::string> plans;
  std::vector<Json> expected = {20, 40, nullptr};
  std::vector<int> processed = {20, 20, 5};
  for (int page = 0; page < 3; ++page) {
    // The first page leaves the offset out and so starts at 0. The last one has 5 of the 45
    // sources and a null `next_offset`, which tells the page to stop.
    if (page) args["offset"] = page * 20;
    const Json preview = ok("ai_preview_links", args);
    EXPECT_EQ(preview["total_sources"], 45);
    EXPECT_EQ(preview["processed_sources"], processed[page]);
    EXPECT_EQ(preview["next_offset"], expected[page]);
    plans.push_back(preview["plan_id"]);
  }
  args["offset"] = 99;
  // An offset past the end gives an empty page, not an error, and that page is kept as a plan too.
  // With the three pages above and the five calls below, nine plans are made.
  EXPECT_EQ(ok("ai_preview_links", args)["processed_sources"], 0);
  for (int i = 0; i < 5; ++i) ok("ai_preview_links", args);
  EXPECT_EQ(app.link_state->plans.size(), kMaxPlans);
  // The ninth plan pushed out the oldest, so `plans[0]` is unknown. `plans[1]` is still held and
  // fails for another reason: it has no suggestion with the id "x".
  EXPECT_EQ(err("ai_apply_links", {{"planId", plans[0]}, {"suggestionIds", {"x"}}}), kJobGone);
  EXPECT_EQ(err("ai_apply_links", {{"planId", plans[1]}, {"suggestionIds", {"x"}}}), "关联预览已失效，请重新分析");
  EXPECT_EQ(peer.chat_count(), 0u);
  write("q/upper.MD", "x");
  EXPECT_EQ(err("ai_preview_links", {{"scopePath", (root_ / "q" / "upper.MD").string()}}), "笔记操作只允许 Markdown 文件");
  write(".trash/x.md", "x");
  EXPECT_EQ(err("ai_preview_links", {{"scopePath", (root_ / ".trash").string()}}), kPreviewHidden);
}

TEST_F(LinksTest, PreviewReviewsPairsAndFailsWholeOnAnUnreadableReply) {
  note("a.md", topic("甲"));
  note("b.md", topic("乙"));
  const Json preview = ok("ai_preview_links", with_peer(Json::object()));
  ASSERT_EQ(preview["suggestions"].size(), 1u);
  EXPECT_EQ(preview["suggestions"][0]["relation"], "补充");  // the preview keeps the reviewer's value
  // From here on the reviewer's reply cannot be read. The preview must then fail as a whole and
  // store no plan, because a plan without these suggestions would look like a finished result.
  peer.set_review_fault(testing::ReviewFault::fence_one_line);
  const std::size_t before = app.link_state->plans.size();
  EXPECT_EQ(err("ai_preview_links", with_peer(Json::object())), kBadReply);
  EXPECT_EQ(app.link_state->plans.size(), before);
}

// The page is chosen from the listing and each note read once (the page's
// sources first): its pairs, their order and their notes' excerpts and
// fingerprints must be those of the whole scan, for pages whose sources come
// before and after their targets in path order.
TEST_F(LinksTest, PreviewChoiceIsTheWholeScansPairs) {
  auto fixture = ranking::fixture_notes();  // "note 12" and "Note 12" share a title
  fixture[0].content += "\n[[" + fixture[5].title + "]]";  // 0-5 would be a pair
  // Notes with an odd index go into "p/", the others stay at the root. A page limited to "p"
  // therefore has targets outside its scope, which sort on both sides of its sources.
  for (std::size_t i = 0; i < fixture.size(); ++i) write((i % 2 ? "p/" : "") + fixture[i].title + ".md", fixture[i].content);
  const NoteScan scan = scan_notes(*policy, LinkOptions{});
  const auto index_of = [&](const std::string& path) {
    for (std::size_t i = 0; i < scan.notes.size(); ++i)
      if (scan.notes[i].path == path) return i;
    ADD_FAILURE() << path;
    return std::size_t{0};
  };
  // The cases cover a first page, a later page, a subfolder, an offset inside the subfolder, and
  // an offset past the end.
  const struct {
    fs::path scope;
    std::uint64_t offset;
  } cases[] = {{root_, 0}, {root_, 20}, {root_ / "p", 0}, {root_ / "p", 5}, {root_, 99}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope.string() + " @" + std::to_string(c.offset));
    std::vector<std::size_t> sources;
    for (std::size_t i = 0; i < scan.notes.size(); ++i)
      if (is_note_in_scope(scan.notes[i], c.scope)) sources.push_back(i);
    // Clamping keeps the iterators below in range. At offset 99 `start` and `end` both become the
    // number of sources, and the page is empty.
    const std::size_t start = std::min<std::size_t>(c.offset, sources.size());
    const std::size_t end = std::min(start + kPreviewPage, sources.size());
    const auto expected = preview_pairs(scan.notes, std::vector<std::size_t>(sources.begin() + start, sources.begin() + end));
    // Pairs must be missing exactly when the page is empty. This keeps the comparison below from
    // passing with two empty lists on a page that has sources.
    EXPECT_TRUE(expected.empty() == (start == end));

    const PreviewChoice choice = choose_preview_pairs(*policy, c.scope, c.offset);
    EXPECT_EQ(std::make_tuple(choice.total, choice.start, choice.end), std::make_tuple(sources.size(), start, end));
    std::vector<std::pair<std::size_t, std::size_t>> got;
    // The pairs index into the choice's own list of notes, which has another order than the scan.
    // They are mapped back by path before they are compared.
    for (const auto& [s, t] : choice.pairs) got.emplace_back(index_of(choice.notes[s].path), index_of(choice.notes[t].path));
    EXPECT_EQ(got, expected);
    for (const auto& n : choice.notes) {
      const ScannedNote& whole = scan.notes[index_of(n.path)];
      EXPECT_EQ(n.title, whole.title);
      EXPECT_EQ(n.excerpt, whole.excerpt);
      EXPECT_EQ(n.content_fingerprint, hash::sha256_hex(whole.content));
      // The text is dropped once the excerpt and the fingerprint have been taken, so a stored plan
      // does not hold the contents of the notes.
      EXPECT_TRUE(n.content.empty());
    }
    // The two notes that share a title cannot be told apart by a link. They are counted over the
    // whole library, which is why the number is the same for each scope and offset.
    EXPECT_EQ(choice.warnings, (std::vector<std::string>{"2" + std::string(kUnlinkableSuffix)}));
  }
}

TEST_F(LinksTest, ApplyChecksPairsInOrderAndUsesFingerprintsOfNotesJustWritten) {
  const auto a = note("a.md", "A text");
  const auto b = note("b.md", "B text");
  const auto c = note("c.md", "C text");
  const auto ab = suggestion(a, "a", b, "b");
  const auto ba = suggestion(b, "b", a, "a");
  const auto ca = suggestion(c, "c", a, "a");
  std::string plan = store_plan({ab, ba, ca});
  EXPECT_EQ(err("ai_apply_links", {{"planId", plan}, {"suggestionIds", Json::array()}}), kChooseIds);
  EXPECT_EQ(err("ai_apply_links", {{"planId", plan}, {"suggestionIds", {"nope"}}}), kPlanStale);
  // Writing a.md changes its fingerprint, yet c -> a is still accepted, because the batch knows
  // the new one from its own write. b -> a is refused since the pair has just been linked the
  // other way, and the repeated id adds neither a link nor a failure.
  const Json result = apply(plan, {ab.id, ba.id, ca.id, ab.id});
  EXPECT_EQ(result["changed_paths"], Json({a, c}));
  ASSERT_EQ(result["failures"].size(), 1u);
  EXPECT_EQ(result["failures"][0]["file_path"], b);
  EXPECT_EQ(result["failures"][0]["reason"], kAlreadyLinked);
  EXPECT_EQ(result["link_count"], 2);
  EXPECT_EQ(err("ai_apply_links", {{"planId", plan}, {"suggestionIds", {ab.id}}}), kPlanStale);  // a left the plan

  const auto d = note("d.md", "D text");
  const auto e = note("e.md", "E text");
  const auto de = suggestion(d, "d", e, "e");
  const auto ed = suggestion(e, "e", d, "d");
  // The edit comes after both suggestions took their fingerprints. d.md is the source of one and
  // the target of the other, so one change yields both reasons.
  std::ofstream(d, std::ios::app) << " edited";
  plan = store_plan({de, ed});
  const Json stale = apply(plan, {de.id, ed.id});
  EXPECT_EQ(stale["failures"][0]["reason"], kSourceEdited);
  EXPECT_EQ(stale["failures"][1]["reason"], kTargetEdited2);
  // Nothing was written, so there is no batch to undo and no change record may stay behind.
  EXPECT_TRUE(stale["undo_id"].is_null());
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_changes WHERE file_path='" + d + "'"), 0);
}

// The apply counts titles and fingerprints targets over the whole library
// before it writes: a namesake anywhere refuses the pair, an oversized
// target counts as edited, and an unreadable note stops the whole batch.
TEST_F(LinksTest, ApplyChecksNamesakesAndTargetsAgainstTheWholeLibrary) {
  const auto a = note("a.md", "A");
  const auto b = note("b.md", "B");
  note("deep/er/B.md", "another B");
  const auto c = note("c.md", "C");
  // One byte over the limit, so its content is not available for the check, although the file has
  // not been touched since the suggestion was made.
  const auto big = note("big.md", std::string(kMaxNoteBytes + 1, 'x'));
  const auto d = note("d.md", "D");
  const auto e = note("e.md", "E");
  const auto plan = store_plan({suggestion(a, "a", b, "b"), suggestion(c, "c", big, "big"), suggestion(d, "d", e, "e")});
  std::vector<std::string> ids;
  for (const auto& s : app.link_state->plans.back().suggestions) ids.push_back(s.id);
  const Json result = apply(plan, ids);
  // A refused pair does not hold up the others: d -> e is written although the two pairs before it
  // failed.
  EXPECT_EQ(result["changed_paths"], Json({d}));
  ASSERT_EQ(result["failures"].size(), 2u) << result.dump();
  EXPECT_EQ(result["failures"][0]["file_path"], a);
  EXPECT_EQ(result["failures"][0]["reason"], kSameName);
  EXPECT_EQ(result["failures"][1]["file_path"], c);
  EXPECT_EQ(result["failures"][1]["reason"], kTargetEdited2);

  const auto f = note("f.md", "F");
  const auto plan2 = store_plan({suggestion(f, "f", e, "e")});
  // The broken note has nothing to do with the pair and appears after the plan was stored. Whether
  // it shares a title or a link cannot be known, so the batch stops before its first write and
  // f.md stays as it was.
  write("zz/broken.md", "ok \xff");
  const std::string failure = err("ai_apply_links", {{"planId", plan2}, {"suggestionIds", {app.link_state->plans.back().suggestions[0].id}}});
  EXPECT_TRUE(failure.starts_with(std::string(kUnreadablePrefix) + (root_ / "zz" / "broken.md").string() + ": ")) << failure;
  EXPECT_EQ(read(f), "F");
}

TEST_F(LinksTest, ApplyAndUndoWaitForTheLocalOperationLock) {
  const auto a = note("a.md", "A");
  const auto b = note("b.md", "B");
  const auto s = suggestion(a, "a", b, "b");
  const auto plan = store_plan({s});
  // The optional lets the test release the lock and take it again. While it is held, the command
  // on the other thread has to wait, as the timeout and the unchanged file below show.
  std::optional<sync::local_operation::OperationLockHold> hold(std::in_place);
  auto applying = std::async(std::launch::async, [&] { return call("ai_apply_links", {{"planId", plan}, {"suggestionIds", {s.id}}}); });
  EXPECT_EQ(applying.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(read(a), "A");
  hold.reset();
  const Json applied = std::get<Json>(applying.get());
  ASSERT_EQ(applied["changed_paths"], Json({a}));
  // The lock is taken again once the apply has finished, so the undo is checked on its own.
  hold.emplace();
  auto undoing = std::async(std::launch::async, [&] { return call("ai_undo_links", {{"undoId", applied["undo_id"]}}); });
  EXPECT_EQ(undoing.wait_for(300ms), std::future_status::timeout);
  hold.reset();
  EXPECT_EQ(std::get<Json>(undoing.get())["changed_paths"], Json({a}));
  EXPECT_EQ(read(a), "A");
}

TEST_F(LinksTest, ApplyFindsTheLiveTargetBesideATrashedNamesake) {
  const auto trashed = note("old/b.md", "old B");
  exec("UPDATE notes SET is_trashed=1 WHERE file_path='" + trashed + "'");
  // The index row of the trashed note now points to a path with no file. A lookup that took this
  // row for the title "b" would fail to find the target.
  fs::rename(trashed, root_ / "old" / "gone.md");  // left behind in the index only
  const auto a = note("a.md", "A");
  const auto b = note("b.md", "B");
  // Makes sure the trap is set: the first row for this title is the trashed one, so a search by
  // title alone would pick it.
  ASSERT_EQ(text_of("SELECT file_path FROM notes WHERE title='b' ORDER BY rowid LIMIT 1"), trashed);
  const auto plan = store_plan({suggestion(a, "a", b, "b")});
  const Json result = apply(plan, {app.link_state->plans.back().suggestions[0].id});
  EXPECT_EQ(result["changed_paths"], Json({a})) << result.dump();

  // The file exists in the library but has no row in `notes`. Being on disk is not enough for a
  // target.
  write("loose.md", "not indexed");
  const auto x = note("x.md", "X");
  const auto plan2 = store_plan({suggestion(x, "x", (root_ / "loose.md").string(), "loose")});
  EXPECT_EQ(apply(plan2, {app.link_state->plans.back().suggestions[0].id})["failures"][0]["reason"], kTargetNotIndexed);
}

TEST_F(LinksTest, UndoFindsMovedNotesRefusesTrashedAndCopiedBlocks) {
  const auto a = note("a.md", "A");
  const auto b = note("b.md", "B");
  const auto c = note("c.md", "C");
  const auto d = note("d.md", "D");
  const auto s1 = suggestion(a, "a", b, "b");
  const auto s2 = suggestion(c, "c", d, "d");
  const auto s3 = suggestion(d, "d", b, "b");
  const auto plan = store_plan({s1, s2, s3});
  const Json applied = apply(plan, {s1.id, s2.id, s3.id});
  ASSERT_EQ(applied["changed_paths"].size(), 3u) << applied.dump();
  const std::string undo_id = applied["undo_id"];

  // The move is done on disk and in the index, as the change record still has the old path. The
  // undo has to reach the note through its index row.
  fs::create_directories(root_ / "moved");
  const std::string moved = (root_ / "moved" / "a2.md").string();
  fs::rename(a, moved);
  exec("UPDATE notes SET file_path='" + moved + "' WHERE file_path='" + a + "'");
  exec("UPDATE notes SET is_trashed=1 WHERE file_path='" + c + "'");
  const std::string d_text = read(d);
  // Everything after the first letter is the block that was just written, so the marker now stands
  // in d.md twice. The undo cannot tell which copy is its own and leaves the note alone.
  std::ofstream(d, std::ios::app) << d_text.substr(std::string("D").size());

  const Json undone = ok("ai_undo_links", {{"undoId", undo_id}});
  // The id comes back because two of the three changes are still open and can be tried again. The
  // failure for d.md is listed before that for c.md, the reverse of the order in which they were
  // applied.
  EXPECT_EQ(undone["undo_id"], undo_id);
  EXPECT_EQ(undone["changed_paths"], Json({moved}));
  EXPECT_EQ(read(moved), "A");
  ASSERT_EQ(undone["failures"].size(), 2u);
  EXPECT_EQ(undone["failures"][0]["reason"], kMarkerCopied);
  EXPECT_EQ(undone["failures"][1]["reason"], kNoteDeleted);
  EXPECT_EQ(undone["failures"][1]["file_path"], c);
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM ai_link_changes WHERE state='undone'"), 1);
}

TEST_F(LinksTest, IgnoringHidesThePairInBothDirectionsUntilRestored) {
  note("a.md", topic("甲"));
  note("b.md", topic("乙"));
  const std::string id = create_job()["id"];
  control(id, "resume");
  Json job = run_to_end(id);
  ASSERT_EQ(job["suggestions"].size(), 1u);
  const std::string sid = job["suggestions"][0]["id"];
  EXPECT_TRUE(ok("ai_link_ignore", {{"jobId", id}, {"suggestionId", sid}}).is_null());
  // An ignored suggestion is no longer offered by the job, so ignoring it a second time finds
  // nothing.
  EXPECT_EQ(err("ai_link_ignore", {{"jobId", id}, {"suggestionId", sid}}), kNoSuggestion);
  Json dash = ok("ai_link_dashboard", Json::object());
  ASSERT_EQ(dash["ignored"].size(), 1u);
  EXPECT_TRUE(dash["jobs"][0]["suggestions"].empty());
  const std::string first = dash["ignored"][0]["source_key"], second = dash["ignored"][0]["target_key"];
  // The two keys are stored in sorted order, not as source and target. One row then covers both
  // directions of the pair.
  EXPECT_LT(first, second);
  const std::string again = create_job()["id"];
  control(again, "resume");
  EXPECT_TRUE(run_to_end(again)["suggestions"].empty());  // b -> a is left out as well
  EXPECT_EQ(err("ai_apply_links", {{"planId", id}, {"suggestionIds", {sid}}}), kPlanStale);
  // With the keys swapped no row matches, and the call succeeds without restoring the pair. A
  // caller has to pass the keys as the dashboard gave them.
  ok("ai_link_unignore", {{"sourceKey", second}, {"targetKey", first}});
  EXPECT_EQ(ok("ai_link_dashboard", Json::object())["ignored"].size(), 1u);
  ok("ai_link_unignore", {{"sourceKey", first}, {"targetKey", second}});
  EXPECT_EQ(ok("ai_link_dashboard", Json::object())["ignored"].size(), 0u);
  // The dashboard lists the newest job first, so index 1 is the first job. Its suggestion was
  // hidden and not deleted, and it shows again without a new request.
  EXPECT_EQ(ok("ai_link_dashboard", Json::object())["jobs"][1]["suggestions"].size(), 1u);
}

TEST_F(LinksTest, ControlActionsAndDashboardLimits) {
  note("a.md", topic("甲"));
  const std::string id = create_job()["id"];
  EXPECT_EQ(err("ai_link_control", {{"jobId", id}, {"action", "Pause"}, {"extraRequests", 0}}), kUnknownAction);
  // The job is looked up before the action is checked: with both wrong, the error is about the
  // job.
  EXPECT_EQ(err("ai_link_control", {{"jobId", "missing"}, {"action", "bad"}, {"extraRequests", 0}}), kJobGone);
  EXPECT_NE(err("ai_link_control", {{"jobId", id}, {"action", "pause"}}).find("missing required key extraRequests"),
            std::string::npos);
  EXPECT_EQ(err("ai_link_control", {{"jobId", id}, {"action", "resume"}, {"extraRequests", 101}}), kExtraRefused);
  // The limit of 20 grows by the 100 granted here, the largest number accepted in one call.
  EXPECT_EQ(control(id, "resume", 100)["request_limit"], 120);
  Json stored = Json::parse(text_of("SELECT value FROM ai_link_jobs WHERE id='" + id + "'"));
  // At 50 below the largest value, 100 more would wrap around to a small limit and is refused. 50
  // more lands exactly on the maximum, which also shows that the refused call left the stored
  // limit unchanged.
  stored["request_limit"] = std::numeric_limits<std::uint64_t>::max() - 50;
  exec("UPDATE ai_link_jobs SET value='" + stored.dump() + "' WHERE id='" + id + "'");
  EXPECT_EQ(err("ai_link_control", {{"jobId", id}, {"action", "resume"}, {"extraRequests", 100}}), kBudgetOverflow);
  EXPECT_EQ(control(id, "resume", 50)["request_limit"], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(control(id, "finish")["status"], "done");
  // With the first one this makes 22 jobs, of which the dashboard shows 20.
  for (int i = 0; i < 21; ++i) create_job();
  const Json dash = ok("ai_link_dashboard", Json::object());
  EXPECT_EQ(dash["jobs"].size(), 20u);
  // The damaged row is the newest, so it is among the 20 that are listed. One job that cannot be
  // read fails the whole dashboard instead of being skipped.
  exec("UPDATE ai_link_jobs SET value='{}' WHERE rowid=(SELECT MAX(rowid) FROM ai_link_jobs)");
  EXPECT_TRUE(err("ai_link_dashboard", Json::object()).starts_with("missing field `id`"));
}

}  // namespace
}  // namespace quillora::ai::links
