// The pure parts of link analysis: record reading, the reply reader, the
// cleaners, chunks and scores, the section writer and the undo decision.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>

#include "ai/links/job_create.h"
#include "ai/links/job_store.h"
#include "ai/links/link_section.h"
#include "ai/links/note_scan.h"
#include "ai/links/options.h"
#include "ai/links/retrieval.h"
#include "ai/links/review.h"
#include "ai/links/undo.h"
#include "ai/links/vectors.h"
#include "commands/ai_commands/links/ranking_fixture.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/text.h"

namespace quillora::ai::links {
namespace {

// Calls the link-analysis functions directly on values built in memory. Most tests walk a table of
// inputs and expected results, and refusals are compared by the exception text that read_error
// catches. Notes built by note feed the reply reader, the chunker and the scorer; suggestions
// built by to feed the section writer, whose output the undo test then damages in various ways.
// Some scoring tests compare doubles bit for bit, so even a changed order of summing makes them
// fail.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string read_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // The text is what callers search for a fragment. When f returns normally they get "<no
    // error>", which holds none of the fragments, so input that is wrongly accepted fails the
    // check.
    return e.what();
  }
  return "<no error>";
}

TEST(LinkOptionsTest, ReadsStrictlyAndWritesFiveKeysInOrder) {
  const LinkOptions defaults = parse_link_options("{}");
  EXPECT_EQ(options_text(defaults),
            R"({"auto_enabled":false,"excluded_paths":[],"embedding_enabled":false,"embedding_model":"text-embedding-3-small","request_limit":20})");
  // An unknown key such as "extra" is ignored, and the excluded paths keep their written order
  // instead of being sorted.
  const LinkOptions o = parse_link_options(R"({"request_limit":0,"extra":[1],"excluded_paths":["b","a"]})");
  EXPECT_EQ(o.request_limit, 0u);  // bounds apply only when saving
  EXPECT_EQ(o.excluded_paths, (std::vector<std::string>{"b", "a"}));
  // The fragment tells a wrong type from a wrong value: -1 is an integer outside the range, while
  // 1.0 is refused by type although it is whole. Many JSON readers keep the last of two equal
  // keys; here a repeated key is an error.
  struct Case {
    const char* text;
    const char* fragment;
  } refused[] = {
      {R"({"auto_enabled":null})", "invalid type"},
      {R"({"request_limit":-1})", "invalid value"},
      {R"({"request_limit":1.0})", "invalid type"},
      {R"({"request_limit":"5"})", "invalid type"},
      {R"({"excluded_paths":[1]})", "invalid type"},
      {R"({"auto_enabled":true,"auto_enabled":false})", "duplicate field"},
  };
  for (const auto& c : refused) EXPECT_NE(read_error([&] { parse_link_options(c.text); }).find(c.fragment), std::string::npos) << c.text;
}

TEST(LinkOptionsTest, ExcludedEntriesSplitAtBothSeparators) {
  EXPECT_EQ(excluded_segments("a\\b/c"), (std::vector<std::string>{"a", "b", "c"}));
  // Empty segments are kept, so a doubled separator yields an empty entry in the middle.
  EXPECT_EQ(excluded_segments("a//b"), (std::vector<std::string>{"a", "", "b"}));
}

LinkJob sample_job() {
  LinkJob job;
  job.id = "11111111-1111-4111-8111-111111111111";
  job.status = "running";
  job.sources = {"/n/a.md"};
  job.profile = std::string(64, 'a');
  LinkSuggestion s;
  s.id = "s1";
  s.relation = "补充";
  job.suggestions.push_back(s);
  return job;
}

TEST(LinkJobStoreTest, RecordRoundTripsWithSixteenKeysAndNullsForAbsent) {
  const LinkJob job = sample_job();
  const Json j = Json::parse(job_text(job));
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order is compared too, so Json has to keep insertion order; a sorted object would put
  // "auto_hash" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "status", "sources", "cursor", "suggestions", "requests_used",
                                            "request_limit", "estimated_requests", "chars_sent", "warnings", "error",
                                            "automatic", "phase", "profile", "options", "auto_hash"}));
  EXPECT_TRUE(j["error"].is_null());
  EXPECT_EQ(j["suggestions"][0].size(), 11u);
  // A record may lack error, auto_hash and a suggestion's relation, and may carry unknown keys.
  // The table below shows that phase and target_hash, in contrast, are required.
  Json lacking = j;
  lacking.erase("error");
  lacking.erase("auto_hash");
  lacking["unknown"] = 5;
  lacking["suggestions"][0].erase("relation");
  const LinkJob read = parse_link_job(lacking.dump());
  EXPECT_FALSE(read.error);
  EXPECT_EQ(read.suggestions[0].relation, "");
  struct Case {
    std::function<void(Json&)> bend;
    const char* fragment;
  } cases[] = {
      {[](Json& v) { v.erase("phase"); }, "missing field `phase`"},
      {[](Json& v) { v["suggestions"][0].erase("target_hash"); }, "missing field `target_hash`"},
      {[](Json& v) { v["cursor"] = -1; }, "invalid value"},
      {[](Json& v) { v["cursor"] = 1.5; }, "invalid type"},
      {[](Json& v) { v["suggestions"][0]["reason"] = 3; }, "invalid type"},
      {[](Json& v) { v["options"]["request_limit"] = nullptr; }, "invalid type"},
  };
  for (const auto& c : cases) {
    // Each case bends a fresh copy, so a record has one defect and the message can only come from
    // that.
    Json bent = j;
    c.bend(bent);
    EXPECT_NE(read_error([&] { parse_link_job(bent.dump()); }).find(c.fragment), std::string::npos) << c.fragment;
  }
  std::string twice = j.dump();
  // Spliced in as text right after the opening brace, because a Json object cannot hold the same
  // key twice.
  twice.insert(1, R"("cursor":0,)");
  EXPECT_NE(read_error([&] { parse_link_job(twice); }).find("duplicate field"), std::string::npos);
}

// The excerpt is taken from the content once. A test that changes content afterwards keeps the old
// excerpt, so it must not rely on the excerpt matching.
ScannedNote note(std::string path, std::string title, std::string content) {
  ScannedNote n{std::move(path), std::move(title), std::move(content), "", std::nullopt};
  n.excerpt = note_excerpt(n.content);
  return n;
}

// Zero and npos are different outcomes. With 0 the reply was readable but its links were dropped,
// as for a blank reason; with npos a malformed part, such as a null relation, refuses the reply
// with all its links.
struct ReplyCase {
  std::string name;
  std::string reply;
  std::size_t accepted;  // suggestions kept; npos: the whole reply refused
};

TEST(ReviewReplyTest, TableOfReplies) {
  const std::vector<ScannedNote> notes = {note("/n/a.md", "A", "苹果的种植需要充足的阳光和水分 Alpha beta gamma"),
                                          note("/n/b.md", "B", "阳光充足时苹果的甜度会更高 delta epsilon")};
  // With one pair the only valid id is 0. A link with id 1 is dropped by itself, and a valid link
  // after it still counts.
  const std::vector<ReviewPair> pairs = {{0, 1}};
  const std::string ok = R"({"id":0,"reason":"同一主题","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"})";
  const std::size_t refused = std::string::npos;
  // An id is spent by its first link even when that link is dropped: in "repeated id" the first
  // has evidence of three characters, and the valid second link with id 0 is then ignored, giving
  // 0. In "array forms" values are read by position: the outer array is the reply, the next one
  // its links, the innermost one link with five values. A fence must have its line breaks, and no
  // prose may stand around the JSON.
  const std::vector<ReplyCase> cases = {
      {"plain", R"({"links":[)" + ok + "]}", 1},
      {"empty links", R"({"links":[]})", 0},
      {"fence with tag", "```json\n{\"links\":[" + ok + "]}\n```", 1},
      {"fence on one line", "```{\"links\":[" + ok + "]}```", refused},
      {"prose first", "结果：{\"links\":[]}", refused},
      {"text after", R"({"links":[]} ok)", refused},
      {"no content", "AI无响应内容", refused},
      {"id equal to count then valid", R"({"links":[{"id":1,"reason":"r","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"},)" + ok + "]}", 1},
      {"repeated id, first too short", R"({"links":[{"id":0,"reason":"r","source_evidence":"苹果的","target_evidence":"苹果的甜度"},)" + ok + "]}", 0},
      {"evidence trimmed", R"({"links":[{"id":0,"reason":" r ","source_evidence":"  苹果的种植\n","target_evidence":"苹果的甜度"}]})", 1},
      {"evidence case differs", R"({"links":[{"id":0,"reason":"r","source_evidence":"ALPHA beta","target_evidence":"苹果的甜度"}]})", 0},
      {"evidence not in text", R"({"links":[{"id":0,"reason":"r","source_evidence":"不在正文中的话","target_evidence":"苹果的甜度"}]})", 0},
      {"blank reason", R"({"links":[{"id":0,"reason":"   ","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"}]})", 0},
      {"reason 200", R"({"links":[{"id":0,"reason":")" + repeat("理", 200) + R"(","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"}]})", 1},
      {"reason 201", R"({"links":[{"id":0,"reason":")" + repeat("理", 201) + R"(","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"}]})", 0},
      {"null relation", R"({"links":[{"id":0,"reason":"r","source_evidence":"苹果的种植","target_evidence":"苹果的甜度","relation":null}]})", refused},
      {"id with fraction", R"({"links":[{"id":0.0,"reason":"r","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"}]})", refused},
      {"negative id", R"({"links":[{"id":-1,"reason":"r","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"}]})", refused},
      {"id as string", R"({"links":[{"id":"0","reason":"r","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"}]})", refused},
      {"repeated key", R"({"links":[],"links":[]})", refused},
      {"array forms", R"([[[0,"r","苹果的种植","苹果的甜度","对比"]]])", 1},
      {"unknown keys", R"({"x":1,"links":[{"id":0,"why":2,"reason":"r","source_evidence":"苹果的种植","target_evidence":"苹果的甜度"}]})", 1},
  };
  for (const auto& c : cases) {
    if (c.accepted == refused) {
      // Whatever the cause, a refused reply carries the same message, so the comparison is for
      // equality and not for a fragment.
      EXPECT_EQ(read_error([&] { parse_review_reply(c.reply, pairs, notes); }), kBadReply) << c.name;
    } else {
      EXPECT_EQ(parse_review_reply(c.reply, pairs, notes).size(), c.accepted) << c.name;
    }
  }
  const auto s = parse_review_reply(R"({"links":[)" + ok + "]}", pairs, notes).at(0);
  // The hash covers the whole content and not the excerpt. An absent relation stays empty here;
  // turning it into the default is the separate step of normalize_relation.
  EXPECT_EQ(s.source_hash, hash::sha256_hex(notes[0].content));
  EXPECT_EQ(s.relation, "");
  EXPECT_EQ(s.id.size(), 36u);
  // Index 14 of a UUID's text is its version digit, 4 for a random one.
  EXPECT_EQ(s.id[14], '4');
}

TEST(ReviewReplyTest, EvidenceLengthsCountCharacters) {
  // The body is longer than the evidence tried, so evidence of 161 characters does occur in the
  // text and only its length can refuse it. Each character takes three bytes: counted in bytes,
  // 160 would be 480 and fail, while 3 would be 9 and pass the minimum of four.
  const std::string body = repeat("字", 200);
  const std::vector<ScannedNote> notes = {note("/n/a.md", "A", body), note("/n/b.md", "B", body)};
  auto reply = [](std::size_t n) {
    return R"({"links":[{"id":0,"reason":"r","source_evidence":")" + repeat("字", n) +
           R"(","target_evidence":"字字字字"}]})";
  };
  EXPECT_EQ(parse_review_reply(reply(160), {{0, 1}}, notes).size(), 1u);
  EXPECT_EQ(parse_review_reply(reply(161), {{0, 1}}, notes).size(), 0u);
  EXPECT_EQ(parse_review_reply(reply(4), {{0, 1}}, notes).size(), 1u);
  EXPECT_EQ(parse_review_reply(reply(3), {{0, 1}}, notes).size(), 0u);
}

TEST(ReviewReplyTest, RelationRuleAndPromptLengths) {
  EXPECT_EQ(normalize_relation("补充"), "补充");
  // The match is exact and nothing is trimmed, so one trailing space is enough to fall back to the
  // default relation.
  EXPECT_EQ(normalize_relation("补充 "), "相关");
  EXPECT_EQ(normalize_relation(""), "相关");
  // The prompts' lengths are pinned in characters, so an edit that changes a prompt's length must
  // change the number here too.
  EXPECT_EQ(text::code_point_count(kPreviewPrompt), 252u);
  EXPECT_EQ(text::code_point_count(kStepPrompt), 254u);
  const auto items = review_items_json({{0, "标题", "正文", "T", "x\"y"}});
  EXPECT_EQ(items, R"([{"id":0,"source_title":"标题","source_text":"正文","target_title":"T","target_text":"x\"y"}])");
}

TEST(NoteScanRulesTest, ExcerptCleaningAndVisibility) {
  // Comments, tags and links go, and the runs of spaces they leave shrink to one.
  EXPECT_EQ(note_excerpt("<!-- c --> word   <b>second</b> https://x.test/a?b"), "word second");
  EXPECT_EQ(note_excerpt("a ```code``` b ~~~t~~~ c"), "a b c");
  // A fence without its closing mark is not a code block, so its text stays; the closed fences
  // above vanish with their content.
  EXPECT_EQ(note_excerpt("open ``` fence"), "open ``` fence");
  // Without "-->" this is no comment, but it still reads as a tag up to the first ">", which
  // leaves "rest".
  EXPECT_EQ(note_excerpt("<!-- unclosed > rest"), "rest");
  // A link ends before a closing bracket, so the ")" survives, while "data:xyz" is removed up to
  // the next space.
  EXPECT_EQ(note_excerpt("(see https://a.b/c) data:xyz end"), "(see ) end");
  // The input has 4,000 characters of three bytes or one, so this also shows that the cut counts
  // characters and not bytes.
  EXPECT_EQ(text::code_point_count(note_excerpt(repeat("字 ", 2000))), kExcerptChars);
  EXPECT_TRUE(is_visible_note_path(""));
  EXPECT_TRUE(is_visible_note_path("_quillora_x/a.md"));
  // Folder names are compared whole and with their case: "assets" as a folder hides a note,
  // "Assets" and a file named assets.md do not. A segment that starts with a dot hides the note at
  // either level tried here.
  EXPECT_TRUE(is_visible_note_path("assets.md"));
  EXPECT_FALSE(is_visible_note_path(".trash/a.md"));
  EXPECT_FALSE(is_visible_note_path("x/assets/a.md"));
  EXPECT_TRUE(is_visible_note_path("x/Assets/a.md"));
  EXPECT_FALSE(is_visible_note_path("x/.hidden.md"));
  EXPECT_TRUE(is_linkable_title("it's"));
  // Seven titles hold one refused character each, and the last is blank. An apostrophe, as above,
  // is allowed.
  for (const char* t : {"a&b", "a|b", "a#b", "[a", "a\"b", "a<b", "a\nb", "   "}) EXPECT_FALSE(is_linkable_title(t)) << t;
}

// A rescan per opener is quadratic: four times the text would cost sixteen
// times as much. Each size takes its best of three runs, so a busy machine
// stretches both alike.
TEST(NoteScanRulesTest, CleaningIsLinearOnUnclosedOpeners) {
  const auto best_ms = [](const std::string& text) {
    double best = 1e12;
    for (int run = 0; run < 3; ++run) {
      const auto start = std::chrono::steady_clock::now();
      (void)clean_note_text(text, true);
      (void)note_excerpt(text);
      best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
  };
  for (std::string_view unit : {"a <b ", "<!--", "```x", "<script "}) {
    // The sizes are 131,072 and 524,288 bytes, whatever the unit: for "<!--" that is 32,768 and
    // 131,072 copies.
    const double quarter = best_ms(repeat(unit, (1u << 17) / unit.size()));
    const double whole = best_ms(repeat(unit, (1u << 19) / unit.size()));
    // A factor of 8 lies between the 4 of linear cost and the 16 of quadratic cost. With a quarter
    // of 10 ms the limit is 130 ms, where quadratic work would take about 160. The extra 50 ms
    // keep noise from deciding when the small run takes almost no time.
    EXPECT_LT(whole, 8 * quarter + 50) << unit << ": " << quarter << " ms, then " << whole << " ms";
  }
}

TEST(NoteScanRulesTest, AlreadyLinkedInEitherDirection) {
  const auto a = note("/n/a.md", "Project Plan", "text");
  // The link still matches "Project Plan": case, the spaces inside the brackets and the part after
  // "#" do not count. The next two lines show that the order of the arguments does not matter
  // either.
  const auto b = note("/n/b.md", "Other", "see [[ project plan#Goals ]]");
  EXPECT_TRUE(already_linked(a, b));
  EXPECT_TRUE(already_linked(b, a));
  EXPECT_FALSE(already_linked(a, note("/n/c.md", "C", "[[Other]]")));
  // Titles are counted without regard to case, so "Ab" and "aB" clash and neither can be linked;
  // "c|d" holds a refused character. That makes three.
  const auto table = title_counts({note("/a.md", "Ab", ""), note("/b.md", "aB", ""), note("/c.md", "c|d", "")});
  EXPECT_EQ(count_unlinkable_notes({note("/a.md", "Ab", ""), note("/b.md", "aB", ""), note("/c.md", "c|d", "")}, table), 3u);
}

TEST(ChunksTest, BoundariesOfLength) {
  // A chunk holds at most 800 characters and the next one starts 680 further on, so neighbours
  // share 120. Two chunks reach up to 680 + 800 = 1480 characters; one more needs a third chunk
  // starting at 1360.
  struct Case {
    std::size_t chars, chunks;
  } cases[] = {{0, 0}, {800, 1}, {801, 2}, {1480, 2}, {1481, 3}};
  for (const auto& c : cases) {
    const auto chunks = note_chunks(repeat("字", c.chars));
    ASSERT_EQ(chunks.size(), c.chunks) << c.chars;
    if (c.chars == 801) {
      EXPECT_EQ(text::code_point_count(chunks[0].text), 800u);
      EXPECT_EQ(text::code_point_count(chunks[1].text), 121u);  // 680..800
    }
  }
  const auto chunk = note_chunks("<script>hidden words</script><style>x{}</style> visible text").at(0);
  EXPECT_EQ(chunk.text, "visible text");
  // The hash is of the cleaned text, so it does not depend on the script and style parts that were
  // dropped.
  EXPECT_EQ(chunk.hash, hash::sha256_hex("visible text"));
}

TEST(ScoringTest, SimilarityFloorTermsAndTies) {
  // Vectors of different length, a zero vector and an infinite component give no value at all, so
  // callers must test the result before using it.
  EXPECT_FALSE(cosine_similarity({1, 0}, {1, 0, 0}));
  EXPECT_FALSE(cosine_similarity({0, 0}, {1, 0}));
  EXPECT_FALSE(cosine_similarity({std::numeric_limits<float>::infinity(), 0}, {1, 0}));
  EXPECT_DOUBLE_EQ(*cosine_similarity({1, 0}, {1, 0}), 1.0);

  // Source 0; targets share two terms with it; vectors decide around 0.55.
  std::vector<ScannedNote> notes = {note("/n/0.md", "S", "alpha beta"), note("/n/1.md", "T1", "alpha beta"),
                                    note("/n/2.md", "T2", "alpha beta"), note("/n/3.md", "T3", "alpha only"),
                                    note("/n/4.md", "T4", "unrelated words")};
  const auto chunks = chunk_lists(notes);
  // Terms "alpha beta" (the whole text), "alpha" and "beta": in 3, 4 and 3 of
  // the 5 notes; the two chunks hold 3 terms each.
  ASSERT_EQ(chunks[0][0].terms.size(), 3u);
  // The 6 is the five notes plus one. A term in 4 notes weighs 1 + ln(6/5), about 1.182, and one
  // in 3 notes 1 + ln(6/4), about 1.405. Rarer terms count more.
  const auto weight = [](double df) { return 1 + std::log(6.0 / (df + 1)); };
  // About 3.993 / 3 = 1.331, so the expected score is about 0.799. The order of the three terms
  // matters for the last bits of the sum.
  const double ts = (weight(4) + weight(3) + weight(3)) / 3.0;  // summed in byte order
  VectorMap vectors;
  const auto candidates = select_candidates(notes, chunks, 0, vectors, {});
  ASSERT_EQ(candidates.size(), 2u);  // T3 shares one term only, T4 none
  EXPECT_EQ(candidates[0].target, 1u);  // a tie keeps the lower index first
  EXPECT_EQ(candidates[1].target, 2u);
  EXPECT_DOUBLE_EQ(candidates[0].score, 0.6 * ts);

  // Exactly 0.55 counts: cos = 0.55 for (1,0) and (0.55, sqrt(1-0.55^2)).
  vectors[chunks[0][0].hash] = {1, 0};
  vectors[chunks[4][0].hash] = {0.55f, static_cast<float>(std::sqrt(1 - 0.55 * 0.55))};
  // Both components are rounded to float, so the cosine can fall just beside 0.55. The test
  // measures it and then expects whichever outcome belongs to that side of the floor.
  const double sim = *cosine_similarity(vectors[chunks[0][0].hash], vectors[chunks[4][0].hash]);
  // Skipping notes 1 and 2 removes the matches by terms. Note 3 shares a single term, so only note
  // 4 can come in, and only through its vector.
  const auto with = select_candidates(notes, chunks, 0, vectors, {1, 2});
  if (sim >= kSimilarityFloor) {
    ASSERT_EQ(with.size(), 1u);
    EXPECT_EQ(with[0].target, 4u);
    // No terms are shared, so nothing is added to the similarity part of the score.
    EXPECT_DOUBLE_EQ(with[0].score, 0.7 * sim);
  } else {
    EXPECT_TRUE(with.empty());
  }
  vectors[chunks[4][0].hash] = {0.5f, 0.866f};  // below the floor: terms alone (none shared)
  EXPECT_TRUE(select_candidates(notes, chunks, 0, vectors, {1, 2}).empty());
}

TEST(ScoringTest, BestThreeByScoreThenIndex) {
  std::vector<ScannedNote> notes;
  for (int i = 0; i < 8; ++i) notes.push_back(note("/n/" + std::to_string(i) + ".md", "N" + std::to_string(i), "filler"));
  notes[0].content = "k1 k2 k3 k4";
  // Both have the source's exact text and so the same score; the lower index, 3, has to come
  // first.
  for (int i : {7, 3}) notes[i].content = "k1 k2 k3 k4";
  notes[1].content = "k1 k2 k3 zz";
  // Shares two words and would qualify, but notes 3, 7 and 1 score higher and the list ends at
  // three. Notes 4 to 6 still say "filler" and share nothing.
  notes[2].content = "k1 k2 yy zz";
  const auto chunks = chunk_lists(notes);
  const auto c = select_candidates(notes, chunks, 0, {}, {});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].target, 3u);
  EXPECT_EQ(c[1].target, 7u);
  EXPECT_EQ(c[2].target, 1u);
}

TEST(ScoringTest, PreviewPairsSkipShortExcerptsAndMirroredPairs) {
  const std::string shared = "苹果种植阳光水分土壤肥料修剪采摘储存运输销售";
  // A and B have 45 characters each and differ only in the last. C has four, and is left out as
  // too short although both others contain its text.
  std::vector<ScannedNote> notes = {note("/n/a.md", "A", shared + shared + "甲"), note("/n/b.md", "B", shared + shared + "乙"),
                                    note("/n/c.md", "C", "苹果种植")};
  const auto pairs = preview_pairs(notes, {0, 1, 2});
  ASSERT_EQ(pairs.size(), 1u);
  // Notes 0 and 1 are both sources of this page, yet the pair appears once and not again as 1-0.
  EXPECT_EQ(pairs[0], (std::pair<std::size_t, std::size_t>{0, 1}));
}

// The preview keeps of each note its facts and fingerprint, not its content:
// the pairs and the suggestions' hashes are those the contents give.
TEST(ScoringTest, PreviewPairsFromFactsNeedNoContent) {
  auto notes = ranking::fixture_notes();
  // Note 0 now links to note 5, so the pair 0-5, present in the pinned preview below, must
  // disappear. The facts have to carry this, because the contents are about to be cleared.
  notes[0].content += "\n[[" + notes[5].title + "]]";
  const auto facts = note_facts(notes, title_counts(notes));
  auto dropped = notes;
  for (auto& n : dropped) {
    // Taken before the content is cleared; the suggestion hashes checked at the end come from this
    // fingerprint.
    n.content_fingerprint = hash::sha256_hex(n.content);
    n.content.clear();
  }
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < notes.size(); ++i) all.push_back(i);
  // Every note, a few chosen notes and an empty page must each give the same pairs from facts as
  // from full contents.
  for (const std::vector<std::size_t>& page : {all, std::vector<std::size_t>{0, 3, 7}, std::vector<std::size_t>{}}) {
    const auto pairs = preview_pairs(dropped, facts, page);
    EXPECT_EQ(pairs, preview_pairs(notes, page));
    for (const auto& [s, t] : pairs) EXPECT_FALSE(s == 0 && t == 5);
  }
  const auto [s, t] = preview_pairs(dropped, facts, all).at(0);
  // Six characters are above the minimum of four. They are cut from the excerpts because the
  // dropped notes still hold those, while their contents are empty.
  const std::string evidence_s = text::first_chars(notes[s].excerpt, 6), evidence_t = text::first_chars(notes[t].excerpt, 6);
  const std::string reply = R"({"links":[{"id":0,"reason":"r","source_evidence":")" + evidence_s +
                            R"(","target_evidence":")" + evidence_t + R"("}]})";
  const auto found = parse_review_reply(reply, {{s, t}}, dropped);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].source_hash, hash::sha256_hex(notes[s].content));
  EXPECT_EQ(found[0].target_hash, hash::sha256_hex(notes[t].content));
}

// Every source's candidates (targets, score bits, excerpt sizes) with and
// without vectors, and the preview pairs, as the scorer gave them before its
// data were packed: the packing must not move a single bit.
TEST(ScoringTest, PinnedRankingsOfASmallLibrary) {
  // An entry reads target@score[source size,target size]. Seventeen significant digits identify a
  // double exactly, so a difference in the last bit shows. The sizes tell which chunks were
  // chosen: note 10 appears with 1454 or with 1060. Sources 0 to 23 are listed twice, and the
  // preview pairs follow as source-target.
  EXPECT_EQ(ranking::ranking_text(), R"(0: 5@0.94679491402069083[1442,1484] 15@0.91907438624330973[1442,927] 10@0.91408282795985452[1442,1454]
1: 6@0.80806217861835694[81,269] 20@0.78637190818660663[81,1000] 5@0.77649582240511339[81,1484]
2: 15@0.21515645197692357[68,927] 6@0.20194772577259004[68,269] 9@0.18664046425871186[68,150]
3: 20@0.85304690999589217[191,1000] 5@0.84310750158428616[191,1484] 10@0.80315525514251196[191,1454]
4: 16@0.4759118594755547[105,214] 6@0.45144009019850034[105,269] 17@0.4417106082918148[105,133]
5: 10@0.94789222680692409[1484,1454] 0@0.94679491402069083[1484,1442] 15@0.9173748705772492[1484,927]
6: 15@0.9050967058438828[269,927] 8@0.88429501466310734[269,240] 10@0.8486664197794741[269,1454]
7: 5@0.43620727771335871[275,295] 4@0.43539553672990378[275,105] 19@0.42436845719322608[275,191]
8: 17@0.89528883821255123[240,133] 6@0.88429501466310734[240,269] 0@0.84586469024016897[240,1442]
9: 3@0.50234010076923341[150,191] 6@0.46940741157342308[150,269] 8@0.45096599240004698[150,240]
10: 5@0.94789222680692409[1454,1484] 20@0.9170824815976627[1454,1000] 15@0.91644688808514063[1454,927]
11: 0@0.77327034037327413[178,1442] 8@0.77305884789717905[178,240] 15@0.75399141244429158[178,927]
12: 4@0.43328881079608589[210,105] 16@0.42826717916162077[210,214] 9@0.42461318319664915[210,150]
13: 17@0.87010527188260778[231,133] 8@0.86920430850313046[231,240] 5@0.83310689418464001[231,1484]
14: 18@0.36001535805721607[48,179] 1@0.34953438755563943[48,81] 17@0.31623314093617516[48,133]
15: 0@0.91907438624330973[927,1442] 5@0.9173748705772492[927,1484] 10@0.91644688808514063[927,1454]
16: 19@0.49094550158717054[214,191] 5@0.48587317205696307[214,1484] 10@0.47692335244110573[214,1454]
17: 8@0.89528883821255123[133,240] 0@0.81239583891361844[133,1442] 6@0.79069825169822938[133,269]
18: 6@0.40819477354461126[179,269] 19@0.40660238148946493[179,191] 10@0.40332164896206868[179,1060]
19: 10@0.81870379648142966[191,1454] 0@0.81252912975332858[191,1442] 15@0.7996857040569102[191,927]
20: 10@0.9170824815976627[1000,1454] 5@0.89981121734712066[1000,1484] 0@0.88364392027789351[1000,1442]
21: 6@0.29315760672118968[62,269] 22@0.27462371332572805[62,56] 5@0.26785778956664186[62,295]
22: 8@0.77265606350657423[56,240] 10@0.76598730258488545[56,1454] 6@0.76291686126587721[56,269]
23: 6@0.48439321743714742[293,269] 5@0.41661782562611244[293,295] 15@0.41231259588149799[293,927]
0: 5@0.57993848522155889[1442,1484] 20@0.57252486980382633[1147,1356] 10@0.57058474466203046[1442,1454]
1: 6@0.45865032518040927[81,269] 5@0.44169713982571984[81,295] 16@0.40485596340559488[81,214]
2: 15@0.21515645197692357[68,927] 6@0.20194772577259004[68,269] 9@0.18664046425871186[68,150]
3: 9@0.50234010076923341[191,150] 8@0.43930072136801551[191,240] 20@0.42240901924250041[191,1000]
4: 16@0.4759118594755547[105,214] 6@0.45144009019850034[105,269] 17@0.4417106082918148[105,133]
5: 10@0.60509409811066672[1484,1060] 0@0.57993848522155889[1484,1442] 15@0.54531418365979389[1484,927]
6: 5@0.5353063559093838[269,295] 15@0.51279965275839667[269,927] 8@0.49735796505174318[269,240]
7: 5@0.43620727771335871[275,295] 4@0.43539553672990378[275,105] 19@0.42436845719322608[275,191]
8: 6@0.49735796505174318[240,269] 19@0.47040733434899429[240,191] 5@0.46962785858909395[240,295]
9: 3@0.50234010076923341[150,191] 6@0.46940741157342308[150,269] 8@0.45096599240004698[150,240]
10: 5@0.60509409811066672[1060,1484] 0@0.57058474466203046[1454,1442] 20@0.56595827847765301[1060,1356]
11: 9@0.30115970451419055[178,150] 18@0.27680827430653832[178,179] 0@0.23842036496504954[178,1442]
12: 4@0.43328881079608589[210,105] 16@0.42826717916162077[210,214] 9@0.42461318319664915[210,150]
13: 5@0.46161739190425455[231,295] 7@0.45963509681107118[231,275] 4@0.43725614462319673[231,105]
14: 18@0.36001535805721607[48,179] 1@0.34953438755563943[48,81] 17@0.31623314093617516[48,133]
15: 0@0.56296908996891315[927,1442] 5@0.54531418365979389[927,1484] 20@0.5392251461521812[927,1000]
16: 19@0.49094550158717054[214,191] 5@0.48587317205696307[214,1484] 10@0.47692335244110573[214,1454]
17: 6@0.47266096412676256[133,269] 5@0.45644624854547033[133,295] 8@0.45566721872297378[133,240]
18: 6@0.40819477354461126[179,269] 19@0.40660238148946493[179,191] 10@0.40332164896206868[179,1060]
19: 16@0.49094550158717054[191,214] 6@0.47184620882547773[191,269] 8@0.47040733434899429[191,240]
20: 0@0.57252486980382633[1356,1147] 10@0.56595827847765301[1356,1060] 15@0.5392251461521812[1000,927]
21: 6@0.29315760672118968[62,269] 22@0.27462371332572805[62,56] 5@0.26785778956664186[62,295]
22: 21@0.27462371332572805[56,62] 9@0.25828439617968085[56,150] 16@0.25488038621648973[56,214]
23: 6@0.48439321743714742[293,269] 5@0.41661782562611244[293,295] 15@0.41231259588149799[293,927]
preview: 0-10 0-20 0-5 1-6 1-16 1-23 2-6 2-21 2-14 3-9 3-8 3-19 4-16 4-17 4-6 5-10 5-15 6-8 6-19 7-4 7-19 7-16 8-19 8-16 9-6 9-8 10-20 11-9 11-18 11-1 14-1 14-18 14-17 15-6 15-0 16-19 17-6 17-8 18-6 18-19 18-23 20-15 21-6 21-7 21-4 23-6 23-16
)");
}

void expect_same_candidates(const std::vector<LinkCandidate>& got, const std::vector<LinkCandidate>& want,
                            const std::string& what) {
  // ASSERT returns from this helper when the sizes differ, so the loop never indexes past the
  // shorter list. The calling test goes on, and what names the case that failed.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].target, want[k].target) << what << " #" << k;
    EXPECT_EQ(got[k].score, want[k].score) << what << " #" << k;  // the same bits
    EXPECT_EQ(got[k].source_excerpt, want[k].source_excerpt) << what << " #" << k;
    EXPECT_EQ(got[k].target_excerpt, want[k].target_excerpt) << what << " #" << k;
  }
}

// Texts are read back from the notes after scoring: a target whose chunk is
// still in its note keeps its place with the scanned score, one whose chunk
// is gone or that cannot be read gives way to the next. A long source
// compared one chunk per similarity pass ranks as in a single pass.
TEST(ScoringTest, TextsReadBackAndSourceChunkGroups) {
  const auto notes = ranking::fixture_notes();
  const auto vectors = ranking::fixture_vectors(chunk_lists(notes));
  // Similarities come from the notes as scanned, while read supplies the texts afterwards, so a
  // test can change a note between the two. A group of 0 compares the source's chunks in one pass.
  const auto run = [&](std::size_t source, const ChunkTexts::Reader& read,
                       const std::unordered_set<std::size_t>& skip = {}, std::size_t group = 0) {
    const StepCorpus corpus = step_corpus(notes, source);
    ChunkTexts texts(corpus, read);
    return select_candidates(corpus, skip, map_similarities(corpus, vectors), texts, group);
  };
  const auto as_scanned = [&](std::size_t n) -> std::optional<std::string> { return notes[n].content; };

  const std::size_t source = 1;
  const auto scanned = run(source, as_scanned);
  ASSERT_EQ(scanned.size(), 3u);
  const std::size_t target = scanned[0].target;
  // With a single chunk, losing it loses the target. A second chunk could keep the target in the
  // list and blur the cases below.
  ASSERT_EQ(note_chunks(notes[target].content).size(), 1u);
  // The ranking computed as if the target did not exist is what must come out when its text is
  // gone.
  const auto without_target = run(source, as_scanned, {target});
  // In the first case the rest of the note has vanished but the chunk's own text remains, and that
  // is enough to keep both place and score. The other two must equal the ranking without the
  // target.
  struct Case {
    const char* name;
    std::optional<std::string> now;  // the target's content when read back
    bool kept;
  } cases[] = {
      {"only its chunk's text left", scanned[0].target_excerpt, true},
      {"rewritten", "完全不同的内容 entirely different", false},
      {"unreadable", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = run(source, [&](std::size_t n) { return n == target ? c.now : notes[n].content; });
    expect_same_candidates(got, c.kept ? scanned : without_target, c.name);
  }

  // The comparison of groups means something only if a source has more than one chunk, so that is
  // checked first.
  ASSERT_GT(note_chunks(notes[0].content).size(), 1u);
  for (std::size_t s = 0; s < notes.size(); ++s)
    expect_same_candidates(run(s, as_scanned, {}, 1), run(s, as_scanned), "source " + std::to_string(s));
}

TEST(VectorTextTest, ShortestFormRoundTripsAndBadRowsAreRefused) {
  const std::vector<float> v = {0.1f, -2.5f, 3e-8f};
  const auto back = parse_vector_text(vector_text(v));
  ASSERT_TRUE(back);
  // Compared exactly: the text must be long enough to give back the same floats, also for 0.1 and
  // the very small 3e-8.
  EXPECT_EQ(*back, v);
  EXPECT_EQ(vector_text({1.0f, 0.5f}), "[1,0.5]");
  // "[1e99]" is proper JSON but exceeds the float range, and is refused instead of becoming
  // infinite. "[+1]" fails because JSON numbers take no plus sign.
  for (const char* bad : {"", "[", "[1,]", "{}", "[\"1\"]", "[1 2]", "[+1]", "[1e99]"})
    EXPECT_FALSE(parse_vector_text(bad)) << bad;
  // An empty array can be read but is not a usable vector, so reading and validity are two
  // separate checks.
  EXPECT_FALSE(is_valid_vector(*parse_vector_text("[]")));
  // An empty result means the embeddings are accepted. Here one vector came back for two texts; on
  // the next line the count is right but the lengths differ.
  EXPECT_FALSE(check_embeddings(2, {{1, 2}}) == std::nullopt);
  EXPECT_FALSE(check_embeddings(2, {{1, 2}, {1}}) == std::nullopt);
  EXPECT_TRUE(check_embeddings(2, {{1, 2}, {3, 4}}) == std::nullopt);
}

TEST(LinkProfileTest, DebugFormsAndKeys) {
  EXPECT_EQ(debug_form(std::nullopt), "None");
  EXPECT_EQ(debug_form(std::string("a\"b\\c\td\n\r")), "Some(\"a\\\"b\\\\c\\td\\n\\r\")");
  // Printable characters outside ASCII stay as they are; the combining, no-break, control and
  // private-use characters below are written as hexadecimal code points.
  EXPECT_EQ(debug_form(std::string("é中")), "Some(\"é中\")");
  EXPECT_EQ(debug_form(std::string("e\xCC\x81")), "Some(\"e\\u{301}\")");    // combining acute
  EXPECT_EQ(debug_form(std::string("\xC2\xA0 \x01")), "Some(\"\\u{a0} \\u{1}\")");  // no-break space, control
  EXPECT_EQ(debug_form(std::string("\xEE\x80\x80")), "Some(\"\\u{e000}\")");    // private use
  // The hash is of the three written forms joined by bars, so a change to how debug_form writes a
  // value changes the profiles built from it.
  EXPECT_EQ(link_profile(std::nullopt, std::nullopt, LinkOptions{}), hash::sha256_hex("None|None|text-embedding-3-small"));
  // An empty string is written as a present value and not as None, so the two give different
  // profiles.
  EXPECT_NE(link_profile(std::string(""), std::nullopt, LinkOptions{}), link_profile(std::nullopt, std::nullopt, LinkOptions{}));
}

LinkSuggestion to(std::string title, std::string id, std::string reason) {
  LinkSuggestion s;
  s.target_title = std::move(title);
  s.id = std::move(id);
  s.reason = std::move(reason);
  return s;
}

TEST(LinkSectionTest, MarkdownAndHtmlForms) {
  // Two newlines come before the heading whatever the note ends with: an empty note starts with
  // them, and "x\n" below gets three in a row.
  EXPECT_EQ(append_link_section("", {to("B", "id-1", "r")}), "\n\n## 相关笔记\n- [[B]]<!--quillora-ai-link:id-1-->：r\n");
  // In Markdown the marks are escaped, square brackets become full-width ones and the line break
  // becomes a space. The ampersand is escaped as well, so "&lt;" turns into "&amp;lt;" and shows
  // as written.
  EXPECT_EQ(append_link_section("x\n", {to("B", "i", "**a** [w]\nz & &lt; `c` _u_")}),
            "x\n\n\n## 相关笔记\n- [[B]]<!--quillora-ai-link:i-->：\\*\\*a\\*\\* ［w］ z &amp; &amp;lt; \\`c\\` \\_u\\_\n");
  // In HTML the asterisks and the line break stay as they are, but the brackets are still widened.
  // The title is escaped both in the attribute and in the visible text.
  EXPECT_EQ(append_link_section("<div>x</div>", {to("B&", "i", "**a**\n[w]")}),
            "<div>x</div>\n<h2>相关笔记</h2><ul><li><p><span data-wiki-link=\"\" data-wiki-title=\"B&amp;\" "
            "data-ai-link-id=\"i\">[[B&amp;]]</span>：**a**\n［w］</p></li></ul>");
  struct Case {
    const char* text;
    // The first tag decides, after leading space, the ideographic one included, and closed
    // comments are skipped. An unclosed comment, a span, the unknown h7 or text in front mean
    // Markdown; the case of the tag does not matter.
    bool html;
  } cases[] = {{" \n<!-- c -->  <div>x", true}, {"<!-- never closed <div>", false}, {"<P class=a>x", true},
               {"<span>x", false},             {"<h7>x", false},                   {"<pre>x", true},
               {"<!DOCTYPE html><html>", true}, {"\u3000<ul>", true},               {"text <div>", false}};
  for (const auto& c : cases) EXPECT_EQ(is_html_note(c.text), c.html) << c.text;
}

TEST(LinkSectionTest, ModelOutputStaysData) {
  const std::string reason = "<script>alert(1)</script> [[x]] ](javascript:a)\nnext";
  const std::string md = append_link_section("note", {to("B", "i", reason)});
  EXPECT_EQ(md.find("<script"), std::string::npos);
  EXPECT_EQ(md.find("[[x]]"), std::string::npos);
  EXPECT_EQ(md.find("](javascript"), std::string::npos);
  // The part from the colon on has its first newline as its last character, so the line break
  // inside the reason was replaced.
  EXPECT_EQ(md.substr(md.find("：")).find('\n'), md.substr(md.find("：")).size() - 1);  // one line
  const std::string html = append_link_section("<p>n</p>", {to("B", "i", reason)});
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("[[x]]"), std::string::npos);
  EXPECT_EQ(html.find("](javascript"), std::string::npos);
}

TEST(UndoNoteContentTest, TableOfEdits) {
  const std::string before = "head\n";
  const std::string after = append_link_section(before, {to("B", "id-1", "r1"), to("C", "id-2", "r2")});
  // What the apply added, cut off by length; this works because the writer leaves the old text
  // untouched in front of the section.
  const std::string block = after.substr(before.size());
  const std::string html_before = "<p>x</p>";
  const std::string html_after = append_link_section(html_before, {to("B", "h-1", "r")});
  auto cut_marker = [](std::string s, std::string_view what, std::string_view with) {
    // Replaces the first occurrence only. If the text is missing, find gives npos and replace
    // throws, so a mistyped row fails the test instead of passing unnoticed.
    s.replace(s.find(what), what.size(), with);
    return s;
  };
  struct Case {
    std::string name, current, before, after;
    // Holds either the text after the undo or the reason for which it is refused.
    std::expected<std::string, std::string> want;
  };
  // A block that stands whole is removed wherever it is, and text around it, like "new", stays.
  // Once a reason was edited, only each link with its marker is cut; heading, bullet and edited
  // words remain. A marker found twice, a changed target, or a link whose marker is gone refuse
  // the undo. A line deleted with both its link and marker needs nothing more, and the other link
  // is still cut.
  const std::vector<Case> cases = {
      {"untouched", after, before, after, before},
      {"already undone", before, before, after, before},
      {"record incomplete", "other", before, "x", std::unexpected(std::string(kRecordIncomplete))},
      {"edited above, block intact", "new\n" + after, before, after, "new\n" + before},
      {"block moved", block + "head\n", before, after, "head\n"},
      {"reason edited: links cut by marker", cut_marker(after, "r1", "R1"), before, after,
       cut_marker(cut_marker(cut_marker(after, "r1", "R1"), "[[B]]<!--quillora-ai-link:id-1-->", ""),
                  "[[C]]<!--quillora-ai-link:id-2-->", "")},
      {"block copied", after + block, before, after, std::unexpected(std::string(kMarkerCopied))},
      {"target replaced", cut_marker(cut_marker(after, "[[B]]", "[[Z]]"), "r2", "x"), before, after,
       std::unexpected(std::string(kTargetEdited))},
      {"marker lost, link kept", cut_marker(after, "<!--quillora-ai-link:id-1-->", ""), before, after,
       std::unexpected(std::string(kMarkerLost))},
      {"line deleted", cut_marker(cut_marker(after, "- [[B]]<!--quillora-ai-link:id-1-->：r1\n", ""), "r2", "x"),
       before, after, cut_marker(cut_marker(cut_marker(after, "- [[B]]<!--quillora-ai-link:id-1-->：r1\n", ""), "r2", "x"),
                                 "[[C]]<!--quillora-ai-link:id-2-->", "")},
      {"no markers", "changed", "a", "ab", std::unexpected(std::string(kNoMarkers))},
      {"html span cut", cut_marker(html_after, "：r", "：R"), html_before, html_after,
       cut_marker(cut_marker(html_after, "：r", "：R"),
                  "<span data-wiki-link=\"\" data-wiki-title=\"B\" data-ai-link-id=\"h-1\">[[B]]</span>", "")},
  };
  for (const auto& c : cases) EXPECT_EQ(undo_note_content(c.current, c.before, c.after), c.want) << c.name;
}

}  // namespace
}  // namespace quillora::ai::links
