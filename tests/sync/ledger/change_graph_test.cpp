/*
 * Builds histories of changes in memory and pins what is derived from them: the heads of each
 * path, the serialized history cache and the order in which paths are applied. Changes enter an
 * event set keyed by their id, and the functions under test return either a value or an error
 * text, which the cases compare exactly. Most histories are grown parent first, because an id is a
 * hash over the parents too; broken graphs use hand-made ids instead. The second half feeds
 * hand-built contexts and rows to the ordering and baseline functions, with no database behind
 * them.
 */
#include "sync/ledger/change_graph.h"

#include <gtest/gtest.h>

#include "sync/ledger/history_cache.h"

namespace quillora::sync::ledger {
namespace {

struct Graph {
  EventSet events;
  // Unless given, the nonce is the number of events so far. Two changes with the same path and
  // parents would otherwise hash to one id, and emplace would silently drop the second: b and c in
  // Shapes differ just by their nonces "1" and "2".
  std::string add(std::string rel, std::vector<std::string> parents, std::string nonce = "") {
    Change c{4, std::move(rel), std::string(64, 'b'), std::move(parents), nonce.empty() ? std::to_string(events.size()) : nonce};
    std::string id = change_event_id(c);
    events.emplace(id, std::move(c));
    return id;
  }
};

// Heads are expected in ascending order, while the order of two hashes cannot be read off the
// order in which they were added.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(ChangeHeads, Shapes) {
  EXPECT_EQ(compute_change_heads({}).value(), HeadMap{});
  Graph g;
  const auto a = g.add("a.md", {});
  const auto b = g.add("a.md", {a});
  const auto c = g.add("a.md", {a});
  // Both children of a are heads since no change names them as parent; a itself no longer is.
  // Adding d with both as parents joins the fork again.
  EXPECT_EQ(compute_change_heads(g.events).value().at("a.md"), sorted({b, c}));
  const auto d = g.add("a.md", {b, c});
  const auto x = g.add("B.md", {});
  // Naming the same parent twice is allowed and still leaves one head.
  const auto y = g.add("B.md", {x, x});
  auto heads = compute_change_heads(g.events).value();
  EXPECT_EQ(heads, (HeadMap{{"B.md", {y}}, {"a.md", {d}}}));
}

TEST(ChangeHeads, Failures) {
  const std::string missing(64, 'e');
  {
    Graph g;
    g.add("a.md", {missing});
    EXPECT_EQ(compute_change_heads(g.events).error(), kGraphIncomplete);
  }
  {
    Graph g;
    const auto a = g.add("A.md", {});
    // A parent must belong to the same path, and case counts: "A.md" and "a.md" are two paths.
    g.add("a.md", {a});
    EXPECT_EQ(compute_change_heads(g.events).error(), kGraphInvalid);
  }
  {
    EventSet ev;
    const std::string self(64, 'c');
    // An id that hashes its own parents cannot be made to contain itself, so the loops here use
    // invented ids. A change that is its own parent is reported as invalid, whereas a loop through
    // two changes is a cycle.
    ev.emplace(self, Change{4, "a.md", std::nullopt, {self}, ""});
    EXPECT_EQ(compute_change_heads(ev).error(), kGraphInvalid);
  }
  {
    EventSet ev;
    const std::string i1(64, '1'), i2(64, '2');
    ev.emplace(i1, Change{4, "a.md", std::nullopt, {i2}, ""});
    ev.emplace(i2, Change{4, "a.md", std::nullopt, {i1}, ""});
    EXPECT_EQ(compute_change_heads(ev).error(), kGraphCycle);
    EXPECT_EQ(build_history_cache(ev).error(), kGraphCycle);
  }
  {
    // The smallest faulty id decides: a bad protocol before a missing parent.
    EventSet ev;
    ev.emplace(std::string(64, '1'), Change{5, "a.md", std::nullopt, {}, ""});
    ev.emplace(std::string(64, '2'), Change{4, "a.md", std::nullopt, {missing}, ""});
    EXPECT_EQ(compute_change_heads(ev).error(), kProtocolMismatch);
  }
}

TEST(ChangeHeads, LongLinearHistoryNeedsNoRecursion) {
  Graph g;
  std::string last = g.add("a.md", {});
  // Gives a chain of 20001 changes in which just the newest is a head; a walk using one stack
  // frame per change would go equally deep.
  for (int i = 0; i < 20000; ++i) last = g.add("a.md", {last});
  EXPECT_EQ(compute_change_heads(g.events).value().at("a.md"), std::vector<std::string>{last});
}

TEST(HistoryCache, RoundTripAndRefusals) {
  EXPECT_EQ(build_history_cache({}).value(), "[]");
  Graph g;
  const auto a = g.add("a.md", {});
  const auto b = g.add("a.md", {a});
  const auto bytes = build_history_cache(g.events).value();
  // The same events must give the same bytes on every build.
  EXPECT_EQ(bytes, build_history_cache(g.events).value());
  EXPECT_EQ(bytes.find(' '), std::string::npos);
  // The second argument lists the wanted ids. Whitespace around the array is accepted, and listing
  // both ids returns the full set.
  EXPECT_EQ(parse_history_cache(" \n" + bytes + "\t", {a, b}).value(), g.events);
  // Records that are valid but not listed are left out without an error.
  auto only_a = parse_history_cache(bytes, {a}).value();
  EXPECT_EQ(only_a.size(), 1u);
  EXPECT_TRUE(only_a.contains(a));
  EXPECT_EQ(parse_history_cache("[]", {}).value(), EventSet{});
  EXPECT_EQ(parse_history_cache(bytes + "x", {a}).error(), kHistoryCacheInvalid);
  EXPECT_EQ(parse_history_cache("{}", {}).error(), kHistoryCacheInvalid);
  EXPECT_EQ(parse_history_cache(R"([{"protocol":4}])", {}).error(), kHistoryCacheInvalid);
  // A record validate_change refuses rejects the cache even when not listed.
  EXPECT_EQ(parse_history_cache(R"([{"protocol":4,"rel":"/x","parents":[],"nonce":""}])", {}).error(),
            std::string(kInvalidPathPrefix) + "/x");
}

TEST(HistoryCache, SizeAndCountLimits) {
  // Two brackets plus the padding make exactly kMaxHistoryCacheBytes, which still passes; one more
  // space fails, so padding counts toward the limit.
  std::string exact = "[]" + std::string(kMaxHistoryCacheBytes - 2, ' ');
  EXPECT_TRUE(parse_history_cache(exact, {}));
  EXPECT_EQ(parse_history_cache(exact + " ", {}).error(), kHistoryCacheTooLarge);
  const std::string rec = R"({"protocol":4,"rel":"a.md","parents":[],"nonce":""})";
  std::string many = "[" + rec;
  // Starts at 1 because the text already holds one record. The check then appends one above the
  // limit; the copies are identical and unlisted, so the limit counts records read, not distinct
  // or wanted ones.
  for (std::size_t i = 1; i < kMaxHistoryCacheRecords; ++i) many += "," + rec;
  EXPECT_EQ(parse_history_cache(many + "," + rec + "]", {}).error(), kHistoryCacheTooMany);
}

}  // namespace
}  // namespace quillora::sync::ledger

#include "sync/ledger/apply_order.h"

namespace quillora::sync::ledger {
namespace {

TEST(ApplyOrder, Stages) {
  // The sidecar name takes 64 hex digits in either case. With 63 the file is an ordinary one of
  // stage 2.
  const std::string side = "_quillora_tags_" + std::string(64, 'a') + ".json";
  const std::string upper_side = "_quillora_tags_" + std::string(64, 'A') + ".json";
  const std::string short_side = "_quillora_tags_" + std::string(63, 'a') + ".json";
  BaselineMap baselines{{"d/" + side, std::string("h1")}};
  engine::LocalSnapshot local{{"d/" + side, "h1"}};
  Change remote{4, "d/" + side, std::string("h2"), {}, ""};
  EventSet events{{"e1", remote}};
  HeadMap heads{{"d/" + side, {"e1"}}};
  std::map<std::string, LocalIntent> intents{{"x/" + upper_side, LocalIntent{1, "x/" + upper_side, "restore", "h"}}};
  // The three sidecar paths differ in their facts: one has a remote edit, one a restore intent,
  // one nothing at all. All land in stage 3, so the name decides.
  const StageContext ctx{baselines, local, heads, events, intents, "/nonexistent"};
  const struct {
    std::string rel;
    std::uint32_t stage;
  } cases[] = {
      {"_quillora_library/tags/a.md", 0}, {"a.MD", 2},           {"_quillora_library/tags/u.json", 1},
      {"img/" + short_side, 2},           {"d/" + side, 3},      {"x/" + upper_side, 3},
      {side, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(file_apply_stage(ctx, c.rel), c.stage) << c.rel;
  std::vector<std::string> paths{"d/" + side, "b.png", "Z.md", "a.md", "_quillora_library/tags/u.json"};
  sort_paths_for_apply(paths, ctx);
  // Stages come first, then byte order within a stage: 'Z' sorts before 'a', and both notes
  // precede the tag file even though '_' sorts before 'a'.
  EXPECT_EQ(paths, (std::vector<std::string>{"Z.md", "a.md", "_quillora_library/tags/u.json", "b.png", "d/" + side}));
}

TEST(ApplyOrder, BaselinesNeedHeadsThatAreArraysOfTexts) {
  const std::vector<BaselineRow> good = {{"a.md", "h1", "[\"e1\"]"}, {"b.md", std::nullopt, "[]"}};
  const auto map = collect_target_baselines(good);
  ASSERT_TRUE(map) << map.error();
  // The map keeps a row without a hash as an entry holding nullopt, which differs from having no
  // entry.
  EXPECT_EQ(*map, (BaselineMap{{"a.md", "h1"}, {"b.md", std::nullopt}}));

  const struct {
    std::string heads, error;
  } bad[] = {
      {"{}", "invalid type: map, expected a sequence"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"\"e1\"", "invalid type: string \"e1\", expected a sequence"},
  };
  for (const auto& c : bad) {
    // The faulty row sits between two good ones: a single bad row fails the whole collection
    // rather than being skipped.
    const auto r = collect_target_baselines({good[0], {"c.md", "h", c.heads}, good[1]});
    ASSERT_FALSE(r) << c.heads;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(collect_target_baselines({{"c.md", "h", "[\"e1\""}}));
}

}  // namespace
}  // namespace quillora::sync::ledger
