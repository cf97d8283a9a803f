#include "sync/ledger/object_prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/webdav_peer.h"
#include "sync/ledger/change.h"
#include "sync/ledger/outbox.h"

namespace quillora::sync::ledger::test {
namespace {

using namespace std::chrono_literals;

class Prefetch : public ::testing::Test {
 protected:
  Prefetch() : backend_(std::in_place_type<webdav::WebDavClient>, peer_.base_url(), "u", "p") {}

  // Stores an object and gives the item of path `rel` that expects it.
  PrefetchItem put(std::size_t position, const std::string& content) {
    const std::string hash = content_hash_hex(content);
    peer_.add_file(object_path(hash), content);
    return {position, "p" + std::to_string(position) + ".md", hash};
  }
  std::size_t gets() const {
    std::size_t n = 0;
    for (const auto& line : peer_.log()) n += line.starts_with("GET ");
    return n;
  }
  // Waits (bounded) until `done` holds.
  template <class Fn>
  static bool eventually(Fn&& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  testing::WebdavPeer peer_;
  remote::RemoteBackend backend_;
};

// Listed objects arrive ahead and are handed over without a request of
// their own; anything else is fetched on the spot, with its own outcome.
TEST_F(Prefetch, ListedObjectsAreFetchedAheadAndTakenWithoutAnotherRequest) {
  std::vector<PrefetchItem> items;
  for (std::size_t i = 0; i < 12; ++i) items.push_back(put(i * 2, "note " + std::to_string(i)));
  const PrefetchItem other = put(100, "not listed");
  const std::string missing = content_hash_hex("never stored");
  ObjectPrefetch prefetch(backend_, items, {});
  ASSERT_TRUE(eventually([&] { return gets() == 12; })) << gets();

  for (std::size_t i = 0; i < items.size(); ++i) {
    auto bytes = prefetch.take(items[i].rel, items[i].hash, {});
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, "note " + std::to_string(i));
    prefetch.passed(items[i].position);
  }
  EXPECT_EQ(gets(), 12u) << "every listed object was read once, ahead";

  EXPECT_EQ(prefetch.take(other.rel, other.hash, {}).value(), "not listed");
  EXPECT_EQ(prefetch.take(items[0].rel, other.hash, {}).value(), "not listed") << "another object than listed";
  auto gone = prefetch.take("p0.md", missing, {});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), fetch_object(backend_, missing).error()) << "the same outcome as a fetch of its own";
  EXPECT_EQ(gets(), 16u);
}

// A failed read ahead is read again by the path, which meets its own
// outcome; bytes of another hash never pass.
TEST_F(Prefetch, AFailedReadAheadIsReadAgainByThePath) {
  const PrefetchItem flaky = put(0, "flaky");
  const PrefetchItem forged = put(1, "forged");
  peer_.add_file(object_path(forged.hash), "something else");
  std::atomic<int> answered{0};
  peer_.set_interceptor([&](const std::string& method, const std::string& path) -> std::optional<testing::ScriptedResponse> {
    if (method == "GET" && path.ends_with(flaky.hash) && answered++ == 0) return testing::ScriptedResponse{.status = 503};
    return std::nullopt;
  });
  ObjectPrefetch prefetch(backend_, {flaky, forged}, {});
  ASSERT_TRUE(eventually([&] { return gets() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(prefetch.take(flaky.rel, flaky.hash, {}).value(), "flaky");
  auto bad = prefetch.take(forged.rel, forged.hash, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, kObjectMismatch);
  EXPECT_EQ(gets(), 4u);
}

// Reads run at most a window ahead of the file phase; paths it passes
// without taking their object make room, and are not read once passed.
TEST_F(Prefetch, ReadsStayWithinTheWindowAheadOfTheFilePhase) {
  std::vector<PrefetchItem> items;
  for (std::size_t i = 0; i < kPrefetchWindow + 20; ++i) items.push_back(put(i, "n" + std::to_string(i)));
  ObjectPrefetch prefetch(backend_, items, {});
  ASSERT_TRUE(eventually([&] { return prefetch.started() == kPrefetchWindow; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(prefetch.started(), kPrefetchWindow);
  prefetch.passed(9);
  EXPECT_TRUE(eventually([&] { return prefetch.started() == kPrefetchWindow + 10; }));
  prefetch.passed(items.size());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(prefetch.started(), kPrefetchWindow + 10) << "paths passed before their read began are not read";
}

// A round that stops does not wait for slow reads in flight.
TEST_F(Prefetch, AStopEndsTheReadsInFlight) {
  std::vector<PrefetchItem> items;
  for (std::size_t i = 0; i < 4; ++i) {
    items.push_back(put(i, "slow " + std::to_string(i)));
    peer_.http().route("/dav/" + object_path(items.back().hash), testing::ScriptedResponse{.body = "x", .delay = 20s});
  }
  std::stop_source round;
  const auto start = std::chrono::steady_clock::now();
  {
    ObjectPrefetch prefetch(backend_, items, round.get_token());
    ASSERT_TRUE(eventually([&] { return prefetch.started() == 4; }));
    round.request_stop();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace quillora::sync::ledger::test
