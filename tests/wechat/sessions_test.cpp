/*
 * Exercises the table of chat preview sessions: registering, taking, cancelling, expiry and the
 * cleanup of folders left by an earlier run. The fixture replaces the clock, so tests step over
 * time limits without waiting. Sessions are shared pointers held by both the state and the caller,
 * which is why cancelling a session and deleting its work folder can happen at different moments.
 */
#include "wechat/sessions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/uuid.h"
#include "support/temp_dir.h"
#include "wechat/recovery.h"

namespace quillora::wechat {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

class ChatSessions : public ::testing::Test {
 protected:
  ChatSessions() {
    // The clock reads the fixture's member on each call, so a later "now += ..." takes effect at
    // once for sessions already registered.
    state.settings.clock = [this] { return now; };
    fs::create_directories(dir / "root");
  }
  SharedSession add(const std::string& id, const std::string& file = "chat.zip") {
    return register_chat_preview(state, id, dir / "root", staging(), dir / file, std::nullopt);
  }
  std::string add_error(const std::string& id, const std::string& file = "chat.zip") {
    return message_of([&] { add(id, file); });
  }
  fs::path staging() const { return dir / "staging"; }

  // Members are destroyed in reverse order: the state goes first, while the clock value and the
  // temporary folder it uses still exist.
  testing::TempDir dir;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + seconds(100'000);
  WechatImportState state;
};

// All four accepted spellings name a UUID, but the "urn:uuid:" prefix must be lowercase. The zip
// extension is matched without regard to case, and the source name keeps its own spelling. No
// archive is created on disk, so registration must judge the name alone.
TEST_F(ChatSessions, RequestIdsAndFileTypes) {
  const std::string hex = "0123456789abcdef0123456789ABCDEF";
  for (const std::string& id : {hex, std::string("01234567-89ab-cdef-0123-456789abcdef"),
                               std::string("{01234567-89ab-cdef-0123-456789abcdef}"),
                               std::string("urn:uuid:01234567-89ab-cdef-0123-456789abcdef")}) {
    EXPECT_TRUE(add(id)) << id;
    // Without this the four sessions would stay active and the file name checks below would meet
    // the limit of four.
    state.remove(id);
  }
  EXPECT_EQ(add_error("not-a-uuid"), kBadRequestId);
  EXPECT_EQ(add_error("URN:uuid:01234567-89ab-cdef-0123-456789abcdef"), kBadRequestId);
  for (const std::string file : {"Chat.ZIP", "x.Zip"}) {
    auto s = add(uuid::new_v4(), file);
    EXPECT_EQ(s->source_name, file);
  }
  for (const std::string file : {"chat.zip.txt", "chat.zi", "chat", "chat.zipx"})
    EXPECT_EQ(add_error(uuid::new_v4(), file), kNotZip) << file;
}

// Ids are compared as text, so the lowercase and uppercase spellings of one UUID take two of the
// four places. The third and fourth adds fill the table and the fifth is refused. Cancelling frees
// a place at once, but the work folder lasts until the last holder lets go.
TEST_F(ChatSessions, IdsAreKeptAsSentAndLimitedToFourActive) {
  const std::string lower = "01234567-89ab-cdef-0123-456789abcdef";
  const std::string upper = "01234567-89AB-CDEF-0123-456789ABCDEF";
  add(lower);
  add(upper);
  EXPECT_EQ(add_error(lower), kCancelledOrDuplicate);
  add(uuid::new_v4());
  const std::string fourth = uuid::new_v4();
  auto held = add(fourth);
  EXPECT_EQ(add_error(uuid::new_v4()), kTooManyPreviews);
  const fs::path work = held->work_dir;
  cancel_chat_session(state, fourth);
  EXPECT_TRUE(held->cancelled.load());
  EXPECT_TRUE(fs::exists(work)) << "kept while a holder remains";
  held.reset();
  EXPECT_FALSE(fs::exists(work));
  EXPECT_TRUE(add(uuid::new_v4()));
}

TEST_F(ChatSessions, CancelledIdsAreBlockedAndSessionsExpire) {
  const std::string id = uuid::new_v4();
  cancel_chat_session(state, id);  // never registered
  EXPECT_EQ(add_error(id), kCancelledOrDuplicate);
  EXPECT_EQ(message_of([&] { take_chat_session(state, id); }), kPreviewGone);
  // A cancelled id is blocked for 1200 seconds: it is still refused at 1199 and accepted one
  // second later.
  now += seconds(1199);
  EXPECT_EQ(add_error(id), kCancelledOrDuplicate);
  now += seconds(1);
  auto session = add(id);
  EXPECT_EQ(message_of([&] { take_chat_session(state, id); }), kNotParsedYet);
  {
    // The archive pointer is guarded by this mutex. An empty archive is enough, because taking a
    // session depends on the pointer being set.
    std::lock_guard lock(session->archive_mutex);
    session->archive = std::make_shared<const ParsedChatArchive>();
  }
  EXPECT_EQ(take_chat_session(state, id), session);
  state.remove(id);
  EXPECT_EQ(message_of([&] { take_chat_session(state, id); }), kPreviewGone);
  session = add(id);  // a removed id is free at once
  now += seconds(1200);
  EXPECT_EQ(message_of([&] { take_chat_session(state, id); }), kPreviewExpired);
  EXPECT_EQ(message_of([&] { check_chat_import_active(*session); }), kCancelledOrTimedOut);
  // If the expired session still counted, the fourth add would be the fifth active session and
  // would throw.
  for (int i = 0; i < 4; ++i) add(uuid::new_v4());  // the expired one is purged first
  EXPECT_TRUE(session->cancelled.load());
  EXPECT_EQ(message_of([&] { cancel_chat_session(state, "nope"); }), kBadRequestId);
}

// The first registration clears old work. The UUID-named folder without a commit record is
// deleted, the one with an unreadable record is kept, and neither outcome stops the new session.
TEST_F(ChatSessions, LeftoversAreRolledBackOnceAndFailuresDoNotBlock) {
  fs::create_directories(staging());
  const fs::path done = staging() / uuid::new_v4();
  const fs::path bad = staging() / uuid::new_v4();
  const fs::path other = staging() / "keep-me";
  fs::create_directories(done);
  fs::create_directories(bad);
  fs::create_directories(other);
  std::ofstream(staging() / uuid::new_v4()) << "a file";
  std::ofstream(bad / kCommitRecordName) << "{not json";
  add(uuid::new_v4());
  EXPECT_TRUE(state.leftovers_done.load());
  EXPECT_FALSE(fs::exists(done));
  EXPECT_TRUE(fs::exists(bad)) << "a failed recovery keeps its folder for the next run";
  EXPECT_TRUE(fs::exists(other));
  // The four entries are the failed folder, "keep-me", the plain file with a UUID name and the new
  // session's work folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(staging()), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace quillora::wechat
