/*
 * Downloads change events from a WebDAV peer, checks what is accepted, and stores the accepted
 * ones in the local event cache. A single fetch must end in a change whose recomputed id equals
 * the one asked for. The parallel fetch hands each result to a callback, whose return value says
 * whether to go on. The cache is keyed by target and event id, and a row already there outlives
 * later writes.
 */
#include "sync/ledger/event_intake.h"

#include <gtest/gtest.h>

#include "support/webdav_peer.h"
#include "sync/ledger/ledger_fixture.h"

namespace quillora::sync::ledger::test {
namespace {

class Intake : public LedgerFixture {
 protected:
  Intake() : backend_(std::in_place_type<webdav::WebDavClient>, peer_.base_url(), "u", "p") {}
  // Overriding the bytes or the name puts a file on the peer whose content and name disagree. The
  // returned id is still that of c, whatever was stored.
  std::string put_event(const Change& c, std::optional<std::string> bytes = std::nullopt,
                        std::optional<std::string> name = std::nullopt) {
    const std::string id = change_event_id(c);
    peer_.add_file(std::string(kEventsDir) + "/" + name.value_or(id + ".json"), bytes.value_or(canonical_change_json(c)));
    return id;
  }
  // Has to be declared before backend_: members are built in declaration order, and the backend's
  // initializer asks the peer for its address.
  testing::WebdavPeer peer_;
  remote::RemoteBackend backend_;
};

TEST_F(Intake, FetchEventVerifiesWhatItReads) {
  const Change c{4, "a.md", std::nullopt, {}, "n"};
  // These bytes are not canonical, so hashing them directly would not give id; the fetch passes
  // because the id is computed from the parsed change.
  const std::string id = put_event(c, " {\"nonce\":\"n\",\"rel\":\"a.md\",\"parents\":[],\"protocol\":4}\n");
  EXPECT_EQ(fetch_event(backend_, {id, id + ".json"}).value(), (FetchedEvent{id, c}));

  const Change other{4, "b.md", std::nullopt, {}, "n"};
  put_event(other, std::nullopt, "copy.json");
  std::string upper = id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // The content is right, but the id is compared as exact text, so its upper-case spelling is
  // refused.
  put_event(c, std::nullopt, upper + ".json");
  const Change v5{5, "a.md", std::nullopt, {}, "n"};
  // File name and id agree here, which leaves the protocol as the one reason to refuse it.
  const std::string id5 = put_event(v5);
  peer_.add_file(std::string(kEventsDir) + "/junk.json", "not json");
  // One byte over the limit must fail as too large, not as a parse error, although blanks are no
  // JSON either. At exactly the limit, further down, the parse error is the proof that the file
  // was read.
  peer_.add_file(std::string(kEventsDir) + "/big.json", std::string(kMaxEventBytes + 1, ' '));

  const struct {
    FetchItem item;
    std::string prefix;
  } cases[] = {
      {{id, "copy.json"}, std::string(kEventIdMismatch)},
      {{upper, upper + ".json"}, std::string(kEventIdMismatch)},
      {{id5, id5 + ".json"}, std::string(kProtocolMismatch)},
      {{"junk", "junk.json"}, std::string(kEventParsePrefix)},
      {{"big", "big.json"}, std::string(kEventTooLarge)},
      {{"gone", "gone.json"}, std::string(kEventReadPrefix) + "gone.json]: 下载失败 (HTTP 404"},
  };
  for (const auto& c2 : cases) {
    auto r = fetch_event(backend_, c2.item);
    ASSERT_FALSE(r) << c2.item.file_name;
    EXPECT_TRUE(r.error().text.starts_with(c2.prefix)) << r.error();
  }
  peer_.add_file(std::string(kEventsDir) + "/exact.json", std::string(kMaxEventBytes, ' '));
  EXPECT_TRUE(fetch_event(backend_, {"exact", "exact.json"}).error().text.starts_with(kEventParsePrefix))
      << "exactly 1 MiB is read";
}

TEST_F(Intake, FirstFailureStopsTheRest) {
  std::vector<FetchItem> items{{"missing", "missing.json"}};
  for (int i = 0; i < 9; ++i) {
    const Change c{4, "a" + std::to_string(i) + ".md", std::nullopt, {}, ""};
    const std::string id = change_event_id(c);
    testing::ScriptedResponse slow;
    slow.body = canonical_change_json(c);
    // Keeps the good downloads unfinished while the missing file fails at once, so the failure is
    // the first result to arrive.
    slow.delay = std::chrono::milliseconds(300);
    peer_.http().route("/dav/" + event_path(id), slow);
    items.push_back({id, id + ".json"});
  }
  peer_.clear_log();
  int results = 0;
  fetch_remote_events(backend_, items, {}, [&](FetchResult r) {
    ++results;
    // Returning false on the failure ends the fetch: the callback is not run again, even for
    // downloads already under way.
    return r.has_value();
  });
  EXPECT_GE(results, 1);
  EXPECT_EQ(results, 1);
  EXPECT_LE(peer_.http().requests().size(), 4u) << "at most four downloads were ever started";
}

TEST_F(Intake, AllResultsArriveAndTheCacheKeepsFirstRows) {
  std::vector<FetchItem> items;
  EventSet events;
  for (int i = 0; i < 10; ++i) {
    Change c{4, "a" + std::to_string(i) + ".md", std::nullopt, {}, ""};
    const std::string id = put_event(c);
    items.push_back({id, id + ".json"});
    events.emplace(id, c);
  }
  // Collecting into a map makes the comparison independent of the order of arrival.
  EventSet got;
  fetch_remote_events(backend_, items, {}, [&](FetchResult r) {
    EXPECT_TRUE(r) << r.error();
    got.insert(*r);
    return true;
  });
  EXPECT_EQ(got, events);

  ASSERT_TRUE(load_cached_events(dev_.ctx(), "t").value().empty());
  const auto& [first_id, first] = *events.begin();
  // Plants a row under an id that is about to be cached. Neither the batch write nor the single
  // one may replace it, and both must still succeed: ten rows remain, with 'old' among them.
  dev_.conn().execute_batch("INSERT INTO sync_event_cache VALUES ('t','" + first_id + "','old')");
  ASSERT_TRUE(cache_events(dev_.ctx(), "t", events));
  ASSERT_TRUE(cache_event(dev_.ctx(), "t", first_id, first));
  auto rows = load_cached_events(dev_.ctx(), "t").value();
  EXPECT_EQ(rows.size(), 10u);
  EXPECT_EQ(dev_.text_of("SELECT event_json FROM sync_event_cache WHERE event_id='" + first_id + "'"), "old");
}

}  // namespace
}  // namespace quillora::sync::ledger::test
