/*
 * Pins the decision for one path as a table from facts to outcome, with no disk, network or
 * database. Small builders put the facts together: facts() sets the hashes, and with() layers an
 * intent, a stored choice, the sidecar flag or disagreeing heads on top. Each case goes to
 * decide_file_sync, and its outcome and both sidecar flags are compared. The flags are separate
 * from the outcome, which is what applies when neither adoption nor merge settles the file.
 */
#include "sync/ledger/file_decision.h"

#include <gtest/gtest.h>

namespace quillora::sync::ledger::test {
namespace {

using Opt = std::optional<std::string>;
using enum FileOutcome;

// The two flags default to false, so rows that leave them out also assert that neither adoption
// nor a merge is tried.
struct Case {
  const char* name;
  FileFacts facts;
  FileOutcome outcome;
  bool adopt = false;
  bool merge = false;
};

// Facts of a path: local L, remote R, baseline B (absent: no baseline; holding
// nullopt: an agreed "no file"), heads present unless stated.
FileFacts facts(Opt local, Opt remote, std::optional<Opt> baseline, bool has_heads = true) {
  FileFacts f;
  f.local = std::move(local);
  f.remote = std::move(remote);
  f.has_heads = has_heads;
  f.has_baseline = baseline.has_value();
  if (baseline) f.baseline = *baseline;
  return f;
}

// Takes and returns the facts by value so that calls can nest. The innermost change is applied
// first.
template <class Fn>
FileFacts with(FileFacts f, Fn&& change) {
  change(f);
  return f;
}

auto intent(std::string operation, std::string hash) {
  // Captures by copy, because the returned function runs after the parameters are gone.
  return [=](FileFacts& f) {
    f.intent = operation;
    f.intent_hash = hash;
  };
}
auto choice(StoredChoice c) {
  return [=](FileFacts& f) { f.choice = c; };
}
auto sidecar() {
  return [](FileFacts& f) { f.tag_sidecar = true; };
}
// With several heads there is no single remote content, so remote is cleared while has_heads stays
// true. By hashes alone this looks like a remote deletion; the flag is what tells them apart.
auto disagreeing_heads() {
  return [](FileFacts& f) {
    f.heads_disagree = true;
    f.remote.reset();
  };
}

TEST(FileDecision, OutcomeTable) {
  const Opt x = "x", y = "y", r = "r", none;
  // An outer optional without a value means no baseline. Passing none instead would state a
  // baseline in which both sides had agreed on no file.
  const std::optional<Opt> no_baseline;
  // Arguments read local, remote, baseline. With (y, x, x) just the local side left the baseline,
  // so it is published; with (y, r, x) both did, a conflict; with (y, y, x) the sides agree, so
  // nothing is done. An empty remote is a deletion just when heads exist: (x, none, x) is applied
  // here with heads and published without them. A delete intent with no baseline publishes if the
  // remote still holds the deleted hash: "r" against r passes, "x" against r is a conflict.
  const Case cases[] = {
      // Neither side moved, or both moved alike.
      {"same on both sides", facts(x, x, x), kUnchanged},
      {"same edit on both sides", facts(y, y, x), kUnchanged},
      {"gone on both sides", facts(none, none, x), kUnchanged},
      {"gone everywhere, no heads", facts(none, none, x, false), kUnchanged},
      {"new on both sides alike", facts(x, x, no_baseline), kUnchanged},
      // One side moved.
      {"new local file", facts(x, none, no_baseline, false), kPublishLocal},
      {"local edit", facts(y, x, x), kPublishLocal},
      {"local deletion", facts(none, x, x), kPublishLocal},
      {"local file, remote history empty", facts(x, none, x, false), kPublishLocal},
      {"new remote file", facts(none, r, no_baseline), kApplyRemote},
      {"remote edit", facts(x, r, x), kApplyRemote},
      {"remote deletion", facts(x, none, x), kApplyRemote},
      {"new remote file over an earlier version here",
       with(facts(x, r, no_baseline), [](FileFacts& f) { f.local_is_earlier_version = true; }), kApplyRemote},
      {"a write intent counts as none", with(facts(x, r, x), intent("write", "x")), kApplyRemote},
      // Both moved apart.
      {"both edited", facts(y, r, x), kConflict},
      {"local deletion, remote edit", facts(none, r, x), kConflict},
      {"local edit, remote deletion", facts(y, none, x), kConflict},
      {"new on both sides, differing", facts(x, r, no_baseline), kConflict},
      {"heads disagree", with(facts(x, none, x), disagreeing_heads()), kConflict},
      // Intents.
      {"delete intent, remote moved to other content", with(facts(none, r, x), intent("delete", "x")), kConflict},
      {"delete intent, remote holds what was deleted", with(facts(none, r, no_baseline), intent("delete", "r")),
       kPublishLocal},
      {"delete intent, both moved from the baseline", with(facts(none, r, x), intent("delete", "r")), kConflict},
      {"delete intent, remote not moved", with(facts(none, x, x), intent("delete", "y")), kPublishLocal},
      {"delete intent, no baseline, remote other", with(facts(none, r, no_baseline), intent("delete", "x")),
       kConflict},
      {"delete intent, remote gone too", with(facts(none, none, x), intent("delete", "x")), kUnchanged},
      {"delete intent, heads disagree",
       with(with(facts(none, none, x), disagreeing_heads()), intent("delete", "x")), kConflict},
      {"delete intent with a local file is none", with(facts(x, r, x), intent("delete", "x")), kApplyRemote},
      {"restore intent wins over new remote", with(facts(x, r, no_baseline), intent("restore", "x")), kPublishLocal},
      {"restore intent publishes even when equal", with(facts(x, x, x), intent("restore", "x")), kPublishLocal},
      // Stored choices.
      {"keep local", with(facts(y, r, x), choice(StoredChoice::kKeepLocal)), kPublishLocal},
      {"keep remote", with(facts(y, r, x), choice(StoredChoice::kKeepRemote)), kApplyKeptRemote},
      {"stale choice, sides differ", with(facts(y, r, x), choice(StoredChoice::kStale)), kConflict},
      {"stale choice, sides agree", with(facts(r, r, x), choice(StoredChoice::kStale)), kUnchanged},

      // Tag sidecars try adoption and the merge before the outcome.
      {"sidecar, both edited", with(facts(y, r, x), sidecar()), kConflict, true, true},
      {"sidecar, remote edit", with(facts(x, r, x), sidecar()), kApplyRemote, true, true},
      {"sidecar, heads disagree", with(with(facts(x, none, x), disagreeing_heads()), sidecar()), kConflict, false,
       true},
      {"sidecar gone here, heads disagree", with(with(facts(none, none, x), disagreeing_heads()), sidecar()),
       kConflict, false, true},
      {"sidecar, remote deletion", with(facts(x, none, x), sidecar()), kApplyRemote, false, true},
      {"sidecar, new remote", with(facts(none, r, no_baseline), sidecar()), kApplyRemote},
      {"sidecar, same on both sides", with(facts(x, x, x), sidecar()), kUnchanged},
      {"sidecar, no heads", with(facts(x, none, x, false), sidecar()), kPublishLocal},
      {"sidecar, keep local", with(with(facts(y, r, x), sidecar()), choice(StoredChoice::kKeepLocal)),
       kPublishLocal},
      {"sidecar, stale choice", with(with(facts(y, r, x), sidecar()), choice(StoredChoice::kStale)), kConflict},
      {"sidecar, stale choice, heads disagree",
       with(with(with(facts(none, none, x), disagreeing_heads()), sidecar()), choice(StoredChoice::kStale)),
       kConflict},
      {"sidecar, restore intent", with(with(facts(x, r, x), sidecar()), intent("restore", "x")), kPublishLocal},
      {"sidecar, delete intent",
       with(with(with(facts(none, none, x), disagreeing_heads()), sidecar()), intent("delete", "x")), kConflict},
  };
  // Read the sidecar rows against these checks. Adoption is expected where heads agree and both
  // sides hold differing content. The merge is also expected for disagreeing heads, even with the
  // local file gone, and for a remote deletion. Both stay off when the sides are equal, when there
  // are no heads, when the file is new from the remote, and under a stored choice or one of the
  // tabled intents.
  for (const auto& c : cases) {
    const FileDecision d = decide_file_sync(c.facts);
    EXPECT_EQ(d.outcome, c.outcome) << c.name;
    EXPECT_EQ(d.adopt_sidecar, c.adopt) << c.name;
    EXPECT_EQ(d.merge_sidecar, c.merge) << c.name;
  }
}

}  // namespace
}  // namespace quillora::sync::ledger::test
