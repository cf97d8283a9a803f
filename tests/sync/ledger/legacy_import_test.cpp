/*
 * Checks the parts of the legacy takeover that need neither a server nor a database: which changes
 * a file and its recorded deletion give, what a fence holds and when it is accepted, and how two
 * listings are compared. Each function is called with literal input and its result checked
 * directly. The events built in the first test are the same kind that the listing test feeds in to
 * decide whether objects must be listed.
 */
#include "sync/ledger/legacy_import.h"

#include <gtest/gtest.h>

#include "sync/ledger/legacy_migration.h"

namespace quillora::sync::ledger {
namespace {

const std::string kH(64, 'a');
const std::string kOther(64, 'b');

TEST(LegacyChanges, FileAndDeletionGiveFixedChanges) {
  // hash is that of the present file, deletion the hash noted with a recorded deletion. nullopt
  // means there is none, whereas an empty deletion means one was recorded without a hash.
  struct Case {
    std::optional<std::string> hash, deletion;
    std::vector<std::string> nonces;
    bool delete_has_parent;
  };
  // A deletion noting the file's own hash follows the import as its child. One without a hash
  // stands beside the import with no parent. One noting another hash, as with kOther, is dropped
  // and the file survives.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {}, false},
      {std::nullopt, kH, {"legacy-delete-v1"}, false},
      {kH, std::nullopt, {"legacy-import-v1"}, false},
      {kH, "", {"legacy-import-v1", "legacy-delete-v1"}, false},
      {kH, kH, {"legacy-import-v1", "legacy-delete-v1"}, true},
      {kH, kOther, {"legacy-import-v1"}, false},
  };
  for (const auto& c : cases) {
    const auto changes = build_legacy_changes("n/a.md", c.hash, c.deletion);
    std::vector<std::string> nonces;
    for (const auto& ch : changes) {
      nonces.push_back(ch.nonce);
      EXPECT_EQ(ch.rel, "n/a.md");
      EXPECT_FALSE(validate_change(ch));
    }
    EXPECT_EQ(nonces, c.nonces) << c.hash.value_or("-") << " / " << c.deletion.value_or("-");
    // The deletion comes last when there is one, so back() finds it, and front() is its parent in
    // the case that has one.
    if (!changes.empty() && changes.back().nonce == "legacy-delete-v1") {
      EXPECT_FALSE(changes.back().hash);
      if (c.delete_has_parent)
        EXPECT_EQ(changes.back().parents, std::vector<std::string>{change_event_id(changes.front())});
      else
        EXPECT_TRUE(changes.back().parents.empty());
    }
  }
  // The same legacy state gives the same ids on every device.
  EXPECT_EQ(change_event_id(build_legacy_changes("x.md", kH, "")[1]),
            change_event_id(build_legacy_changes("x.md", std::nullopt, kOther)[0]));
}

TEST(LegacyFence, ContentAndAcceptance) {
  const std::string s(64, 'c');
  // The exact bytes matter here, including key order and the absence of spaces.
  EXPECT_EQ(fence_content(s), "{\"legacy_snapshot\":\"" + s + "\",\"protocol\":4}");
  EXPECT_TRUE(fence_accepted(fence_content(s), s));
  EXPECT_TRUE(fence_accepted("{\"protocol\":4,\"legacy_snapshot\":\"" + s + "\",\"extra\":[1]}", s));
  // Acceptance reads the JSON instead of comparing bytes, so reordered or additional keys pass
  // above. The protocol must be the integer 4: 4.0, "4", -4 and a missing value are all refused,
  // as are another snapshot, an array and text that is not JSON.
  for (const std::string& bad : {"{\"legacy_snapshot\":\"" + s + "\",\"protocol\":4.0}",
                                "{\"protocol\":4.0,\"legacy_snapshot\":\"" + s + "\"}",
                                "{\"legacy_snapshot\":\"" + s + "\",\"protocol\":\"4\"}",
                                "{\"legacy_snapshot\":\"" + s + "\",\"protocol\":-4}",
                                "{\"legacy_snapshot\":\"" + s + "\"}", fence_content(std::string(64, 'd')),
                                "[\"" + s + "\",4]", std::string("not json")})
    EXPECT_FALSE(fence_accepted(bad, s)) << bad;
  EXPECT_EQ(legacy_step_error("读取索引", "旧版索引", "boom"), "旧数据迁移/读取索引 [旧版索引]: boom");
}

TEST(LegacyListing, ChangeAndObjectReuse) {
  const remote::RemoteEntry a{"/a.md", "t1", "\"e1\"", 3, false};
  LegacyListing before{{"a.md", a}};
  EXPECT_FALSE(legacy_listing_changed(before, before));
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type. Each edit alone, such as size 3 becoming 4, must count as a change.
  for (auto mutate : {+[](remote::RemoteEntry& e) { e.size = 4; }, +[](remote::RemoteEntry& e) { e.modified.reset(); },
                      +[](remote::RemoteEntry& e) { e.content_tag = "\"e2\""; }}) {
    LegacyListing after = before;
    mutate(after["a.md"]);
    EXPECT_TRUE(legacy_listing_changed(before, after));
  }
  EXPECT_TRUE(legacy_listing_changed(before, {{"b.md", a}}));
  EXPECT_TRUE(legacy_listing_changed(before, {}));

  // A weak tag does not promise identical bytes, so two equal weak tags still do not allow reuse.
  const remote::RemoteEntry weak{"/a.md", "t1", "W/\"e1\"", 3, false};
  EXPECT_TRUE(object_matches_legacy_file(true, &a, &a));
  EXPECT_FALSE(object_matches_legacy_file(false, &a, &a)) << "only a Baidu target reuses objects";
  EXPECT_FALSE(object_matches_legacy_file(true, &weak, &weak));
  EXPECT_FALSE(object_matches_legacy_file(true, &a, nullptr));

  // Objects need listing only when a file has events, a strong tag and no checkpoint row. The
  // expectations below take away one of these at a time; a row with an empty id list is enough to
  // turn the answer to false.
  const LegacyEventLists events{{"a.md", {build_legacy_changes("a.md", kH, std::nullopt)}}};
  EXPECT_TRUE(needs_object_listing(before, {}, events));
  EXPECT_FALSE(needs_object_listing(before, {{"a.md", {}}}, events)) << "any checkpoint row counts";
  EXPECT_FALSE(needs_object_listing(before, {}, {}));
  EXPECT_FALSE(needs_object_listing({{"a.md", weak}}, {}, events));
}

}  // namespace
}  // namespace quillora::sync::ledger
