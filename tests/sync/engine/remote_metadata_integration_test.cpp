// The legacy remote records against the scripted WebDAV peer (faults) and as
// bytes (the reading and writing rules).
#include "sync/engine/remote_metadata.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error.h"
#include "support/webdav_peer.h"

namespace quillora::sync::engine {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedResponse;
namespace lo = local_operation;

// Turns the parser's outcome into text the tables can compare: the message of the Error, or
// "<read>" when the bytes were accepted. Other exception types pass through and fail the test.
std::string damage_of(std::string_view bytes, bool manifest = true) {
  try {
    if (manifest)
      parse_manifest(bytes);
    else
      parse_deleted_log(bytes);
  } catch (const Error& e) {
    return e.what();
  }
  return "<read>";
}

TEST(RemoteMetadataBytes, ManifestReadingRules) {
  const std::string m(kManifestDamagedPrefix);
  struct Case {
    const char* bytes;
    std::string expected;
  };
  // Rows with only the prefix leave the parser's detail open. An empty file and a leading byte
  // order mark are damage, while trailing blanks are fine. A second `files` field is refused, but
  // a path repeated inside it is accepted.
  const Case cases[] = {
      {"", m + "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"files\":{}}", m},
      {"{}", m + "missing field `files`"},
      {R"({"files":{},"files":{}})", m + "duplicate field `files`"},
      {R"({"files":[]})", m},
      {R"({"files":{"a.md":5}})", m},
      {R"({"files":{}} x)", m + "trailing characters"},
      {"\"files\"", m},
      {R"({"files":{"a.md":"h1","a.md":"h2"},"extra":{"x":1,"x":2}})", "<read>"},
      {R"({"files":{}}  )", "<read>"},
  };
  for (const auto& c : cases) {
    const std::string got = damage_of(c.bytes);
    EXPECT_TRUE(got.starts_with(c.expected)) << c.bytes << " -> " << got;
  }
  const Manifest read = parse_manifest(R"({"files":{"a.md":"h1","a.md":"h2","b.md":"h3"},"version":2})");
  // The last value of a repeated path wins: a.md appears with h1 and then h2, and reads as h2.
  EXPECT_EQ(read.files, (std::unordered_map<std::string, std::string>{{"a.md", "h2"}, {"b.md", "h3"}}));
  EXPECT_EQ(serialize_manifest(read).find("version"), std::string::npos) << "unknown keys are not written back";
  EXPECT_EQ(parse_manifest(serialize_manifest(read)), read);
  EXPECT_EQ(serialize_manifest(Manifest{{{"笔记/a.md", "h"}}}), R"({"files":{"笔记/a.md":"h"}})");
}

TEST(RemoteMetadataBytes, DeletedLogReadingRulesAndEquality) {
  const std::string d(kDeletedLogDamagedPrefix);
  // A missing hash reads as an empty string and the unknown field x is ignored. Further down, a
  // missing deleted_at and an explicit null hash are both damage.
  EXPECT_EQ(parse_deleted_log(R"({"deleted":[{"rel_path":"a.md","deleted_at":"t","x":[1]}]})").deleted,
            (std::vector<DeleteEntry>{{"a.md", "t", ""}}));
  EXPECT_TRUE(damage_of(R"({"deleted":[{"rel_path":"a.md"}]})", false).starts_with(d + "missing field `deleted_at`"));
  EXPECT_TRUE(damage_of(R"({"deleted":[{"rel_path":"a","rel_path":"b","deleted_at":"t"}]})", false)
                  .starts_with(d + "duplicate field `rel_path`"));
  EXPECT_TRUE(damage_of(R"({"deleted":[{"rel_path":"a","deleted_at":"t","hash":null}]})", false).starts_with(d));
  EXPECT_TRUE(damage_of("", false).starts_with(d));

  // The two timestamps differ in form, one with a fraction and one without. Both must come back
  // unchanged, so deleted_at is handled as text and not reformatted.
  const DeletedLog log{{{"a.md", "2026-01-01T00:00:00+00:00", ""}, {"b.md", "2026-01-01T00:00:00.5+00:00", "h"}}};
  EXPECT_EQ(serialize_deleted_log(log),
            R"({"deleted":[{"rel_path":"a.md","deleted_at":"2026-01-01T00:00:00+00:00","hash":""},)"
            R"({"rel_path":"b.md","deleted_at":"2026-01-01T00:00:00.5+00:00","hash":"h"}]})");
  EXPECT_EQ(parse_deleted_log(serialize_deleted_log(log)), log);
  DeletedLog reordered{{log.deleted[1], log.deleted[0]}};
  // Order counts for the deleted log but not for the manifest, whose entries are compared as a
  // map.
  EXPECT_FALSE(same_deleted_log(log, reordered));
  // An absent record equals an empty one, so a remote that has no file yet does not look changed
  // when the other side of the comparison is empty.
  EXPECT_TRUE(same_deleted_log(std::nullopt, DeletedLog{}));
  EXPECT_TRUE(same_manifest(std::nullopt, parse_manifest(R"({"files":{}})")));
  EXPECT_TRUE(same_manifest(parse_manifest(R"({"files":{"a":"1","b":"2"}})"),
                            parse_manifest(R"({"files":{"b":"2","a":"1"}})")));
  EXPECT_FALSE(same_manifest(parse_manifest(R"({"files":{"a":"1"}})"), parse_manifest(R"({"files":{"a":"2"}})")));
}

// Calls the metadata readers directly, without a device or a full round. peer_ is declared before
// backend_ because the backend's constructor asks it for its address.
class RemoteMetadataPeer : public ::testing::Test {
 protected:
  RemoteMetadataPeer() : backend_(std::in_place_type<webdav::WebDavClient>, peer_.base_url(), "u", "p") {}

  // The readers need a RoundFrame, which run_preemptible supplies. The result has three layers:
  // the outer one fails when a command pre-empts, the next when the record cannot be read, and the
  // inner optional is empty when the file does not exist.
  template <class Read>
  auto in_round(Read&& read) {
    return lo::run_preemptible([&](lo::RoundFrame& frame) { return read(frame); });
  }
  auto manifest() {
    return in_round([&](lo::RoundFrame& f) { return read_remote_manifest(f, backend_); });
  }

  testing::WebdavPeer peer_;
  remote::RemoteBackend backend_;
};

TEST_F(RemoteMetadataPeer, AbsentPresentDamagedAndTheStoresOwnFailures) {
  auto absent = manifest();
  ASSERT_TRUE(absent);
  ASSERT_TRUE(*absent);
  EXPECT_FALSE(**absent);

  peer_.add_file("_quillora_manifest.json", R"({"files":{"a.md":"h"}})");
  peer_.add_file("_quillora_deleted.json", R"({"deleted":[]})");
  auto present = manifest();
  ASSERT_TRUE(present && *present && **present);
  EXPECT_EQ((**present)->files.at("a.md"), "h");
  auto log = in_round([&](lo::RoundFrame& f) { return read_remote_deleted_log(f, backend_); });
  ASSERT_TRUE(log && *log && **log);
  EXPECT_TRUE((**log)->deleted.empty());

  // A file that exists with no bytes is damage and must not pass for the absent case above, which
  // is a success without a value.
  peer_.add_file("_quillora_manifest.json", "");
  auto damaged = manifest();
  ASSERT_TRUE(damaged);
  ASSERT_FALSE(*damaged);
  EXPECT_TRUE(damaged->error().text.starts_with(kManifestDamagedPrefix));

  ScriptedResponse cut{200};
  cut.body = R"({"files":)";
  // The header promises 500 bytes but the body has only 9, so the transfer ends short. That has to
  // be a read failure, although the partial JSON would also fail to parse.
  cut.content_length = 500;
  for (const ScriptedResponse& fault : {ScriptedResponse{500}, ScriptedResponse{503}, cut}) {
    // Each queued response answers one request, so every pass meets its own fault instead of the
    // damaged file still stored on the peer.
    peer_.http().enqueue(fault);
    auto failed = manifest();
    ASSERT_TRUE(failed);
    ASSERT_FALSE(*failed);
    // A server or transfer fault says nothing about the stored record, so its message must not
    // claim that the manifest is damaged.
    EXPECT_FALSE(failed->error().text.starts_with(kManifestDamagedPrefix)) << failed->error().text;
    EXPECT_TRUE(failed->error().text.starts_with("下载失败") || failed->error().text.starts_with("读取响应失败"))
        << failed->error().text;
  }
}

TEST_F(RemoteMetadataPeer, AStalledReadIsCancelledWhenACommandPreempts) {
  ScriptedResponse stall{200};
  // Far longer than the two-second limit below, so the test can pass only if the waiting request
  // is really cut off.
  stall.delay = 60s;
  peer_.http().enqueue(stall);
  std::thread command([] {
    // Gives the main thread time to send its request, so the command arrives during the stalled
    // read and not before the round begins.
    std::this_thread::sleep_for(100ms);
    lo::run_local_operation([] {});
  });
  const auto start = std::chrono::steady_clock::now();
  auto outcome = manifest();
  const auto took = std::chrono::steady_clock::now() - start;
  // Join before the first ASSERT: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable would terminate the whole test program.
  command.join();
  // The outer layer fails here, which marks the read as yielded and not as a failure of the store.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), lo::kRoundYielded);
  EXPECT_LT(took, 2s) << "the stalled request ended with the cancellation, not a time-out";
}

}  // namespace
}  // namespace quillora::sync::engine
