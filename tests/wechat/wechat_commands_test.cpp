/*
 * Drives the import commands from a picked or shared archive to the saved note, then checks page,
 * resource files, manifest and database rows. Prepare unpacks the archive into a session folder
 * under staging and answers with a preview; commit takes the same id and turns that session into a
 * note, so a test has to prepare before it commits. Other tests damage staged files, make database
 * or file steps fail, or leave a commit half done, and check what is refused, rolled back or
 * completed. The last test feeds hand-written commit records straight to recover_chat_import.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <utility>
#include <thread>

#include "core/hash.h"
#include "core/json.h"
#include "core/uuid.h"
#include "library/trash_resources.h"
#include "platform/fault_points.h"
#include "bridge/command.h"
#include "shell/command_table.h"
#include "support/chat_archives.h"
#include "support/shell_fixture.h"
#include "support/killed_child.h"
#include "wechat/commit_journal.h"
#include "wechat/recovery.h"
#include "wechat/sessions.h"
#include "wechat/share_inbox.h"
#include "wechat/share_target.h"

namespace quillora::wechat {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a comparison with known non-empty
// bytes also proves that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ChatImportCommands : public testing::ChatImportFixture {
 protected:
  // Alice's text names photo.jpg and holds markup to be escaped, no message names voice.amr, and
  // notes.md is of a kind the import leaves out. That gives two messages and two attachments.
  ChatImportCommands() {
    transcript = testing::chat_transcript({{"Alice", "2024年3月5日 09:07", "看 photo.jpg <b>"},
                                           {"Bob", "2024年4月1日 10:00", "好"}});
    testing::write_raw_zip(archive_path("家人.zip"),
                           {{.name = "聊天记录.txt", .data = transcript},
                            {.name = "photo.jpg", .data = "JPEGDATA"},
                            {.name = "voice.amr", .data = "AMR"},
                            {.name = "notes.md", .data = "skip"}});
    // Taken from the finished archive's bytes, so it has to follow the write; the note's file
    // name, the manifest and the receipt are checked against it.
    digest = hash::sha256_hex(slurp(archive_path("家人.zip")));
  }
  Json prepare(const std::string& id) { return ok("prepare_wechat_chat_import", prepare_args(id, archive_path("家人.zip"))); }
  Json commit_args(const std::string& id, const std::string& name = "家人", const std::string& folder = "聊天") {
    return Json{{"id", id}, {"chatName", name}, {"folder", folder}};
  }

  std::string transcript;
  std::string digest;
};

TEST_F(ChatImportCommands, PreviewAndCommitWriteOneNote) {
  const std::string id = uuid::new_v4();
  const Json preview = prepare(id);
  EXPECT_EQ(preview["chatName"], "家人");
  EXPECT_EQ(preview["sourceName"], "家人.zip");
  EXPECT_EQ(preview["messageCount"], 2);
  EXPECT_EQ(preview["attachmentCount"], 2);
  EXPECT_EQ(preview["start"], "2024-03-05 09:07");
  EXPECT_EQ(preview["month"], "2024-03");
  EXPECT_TRUE(preview["duplicate"].is_null());

  const Json item = ok("commit_wechat_chat_import", commit_args(id));
  // The month folder comes from the first message, so Bob's April message does not move the note
  // out of 2024-03. The file name ends in the first 12 hex digits of the archive's digest.
  const std::string rel = "聊天/家人/2024-03/家人-聊天-" + digest.substr(0, 12) + ".md";
  EXPECT_EQ(fs::path(item["file_path"].get<std::string>()), at(rel));
  const std::string page = read(rel);
  EXPECT_TRUE(page.starts_with("<h1>家人</h1>\n<p>来源：微信聊天 · 导入时间：")) << page;
  // The message text is escaped, and since it names photo.jpg, the image follows directly after
  // that message.
  EXPECT_NE(page.find("<h3>Alice · 2024-03-05 09:07</h3>\n<pre><code>看 photo.jpg &lt;b&gt;</code></pre>\n\n<img src=\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("data-name=\"开源组件许可.txt\""), std::string::npos);

  auto resources = trash_resources::note_resource_dir(at(rel));
  ASSERT_TRUE(resources);
  EXPECT_EQ(slurp(resources->dir / ("original-" + digest + ".zip")), slurp(archive_path("家人.zip")));
  EXPECT_EQ(slurp(resources->dir / "media-1.jpg"), "JPEGDATA");
  EXPECT_EQ(slurp(resources->dir / "media-2.amr"), "AMR");
  // The transcript is staged as media-0.txt, but once parsed it is not copied beside the media; it
  // stays available inside the original archive.
  EXPECT_FALSE(fs::exists(resources->dir / "media-0.txt"));
  // Staged files become resources: they get the mode of a file the commit writes.
  struct stat staged_st{}, written_st{};
  ASSERT_EQ(::stat((resources->dir / "media-1.jpg").c_str(), &staged_st), 0);
  ASSERT_EQ(::stat((resources->dir / "chat-manifest.json").c_str(), &written_st), 0);
  // The mask drops the file type and compares the permission bits together with setuid, setgid and
  // sticky.
  EXPECT_EQ(staged_st.st_mode & 07777, written_st.st_mode & 07777);
  const std::string manifest = slurp(resources->dir / "chat-manifest.json");
  // Comparing raw text pins the two-space indent and the key order, which parsing the JSON would
  // hide.
  EXPECT_TRUE(manifest.starts_with("{\n  \"attachments\": [\n    {\n      \"name\": \"media-1.jpg\",\n")) << manifest;
  EXPECT_FALSE(manifest.ends_with("\n"));
  const Json m = json::parse_strict(manifest);
  EXPECT_EQ(m["schemaVersion"], 1);
  EXPECT_EQ(m["sourceSha256"], digest);
  EXPECT_EQ(m["messages"][0].dump(), R"({"sender":"Alice","text":"看 photo.jpg <b>","time":"2024-03-05 09:07"})");
  EXPECT_TRUE(m["importedAt"].get<std::string>().find("+00:00") != std::string::npos);
  EXPECT_EQ(slurp(resources->dir / kLicenceFileName), licence_notice());

  // Reads the row itself, so the reply's id and creation time are checked against what was stored.
  auto stmt = conn().prepare_cached("SELECT metadata, created_at FROM notes WHERE id=?1");
  stmt->bind(1, item["id"].get<std::string>());
  ASSERT_TRUE(stmt->executeStep());
  EXPECT_EQ(json::parse_strict(stmt->getColumn(0).getString())["wechat_chat_import"].dump(),
            "{\"chatName\":\"家人\",\"messageCount\":2,\"sourceSha256\":\"" + digest + "\"}");
  EXPECT_EQ(item["created_at"], stmt->getColumn(1).getString()) << "the row's own text";

  // The id is free again, and the same archive finds the note.
  const Json again = prepare(id);
  EXPECT_EQ(again["duplicate"]["id"], item["id"]);
  const auto before = files();
  // The archive is already imported, so commit answers with the existing note and ignores the new
  // chat name and folder; the file listing must not change.
  EXPECT_EQ(ok("commit_wechat_chat_import", commit_args(id, "别的名字", "其他")), item);
  EXPECT_EQ(files(), before);
}

// A rename cannot cross file systems, so the staged archive and media have to arrive in the
// library by copying.
TEST_F(ChatImportCommands, StagingOnAnotherFileSystemIsCopied) {
  const fs::path other = fs::path("/dev/shm") / ("quillora-staging-" + uuid::new_v4());
  // Cleans up on the skip and on failed assertions too. The error_code overload keeps remove_all
  // from throwing file system errors out of a destructor.
  struct Removed {
    fs::path p;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removed{other};
  std::error_code ec;
  struct stat shm{}, notes{};
  // The folder must exist before stat can read its device. Equal device numbers would mean a plain
  // rename works and the copy path goes untested.
  if (!fs::create_directories(other, ec) || ::stat(other.c_str(), &shm) != 0 ||
      ::stat(root().c_str(), &notes) != 0 || shm.st_dev == notes.st_dev)
    GTEST_SKIP() << "no second file system for the staging";
  // Set before prepare, which creates the session folder there.
  app.wechat_imports->settings.staging_dir = other;
  const std::string id = uuid::new_v4();
  prepare(id);
  const Json item = ok("commit_wechat_chat_import", commit_args(id));
  auto resources = trash_resources::note_resource_dir(fs::path(item["file_path"].get<std::string>()));
  ASSERT_TRUE(resources);
  EXPECT_EQ(slurp(resources->dir / ("original-" + digest + ".zip")), slurp(archive_path("家人.zip")));
  EXPECT_EQ(slurp(resources->dir / "media-1.jpg"), "JPEGDATA");
  EXPECT_EQ(slurp(resources->dir / "media-2.amr"), "AMR");
}

// None of the refusals after prepare uses up the session: the last commit succeeds with the same
// id and no second preview.
TEST_F(ChatImportCommands, RefusesAndKeepsTheSession) {
  const std::string id = uuid::new_v4();
  EXPECT_EQ(err("commit_wechat_chat_import", commit_args(id)), kPreviewGone);
  prepare(id);
  EXPECT_EQ(err("commit_wechat_chat_import", commit_args(id, "  ")), "请输入会话名称");
  EXPECT_EQ(err("commit_wechat_chat_import", commit_args(id, "x", "")), "保存文件夹名称无效，请使用笔记库内的普通文件夹");
  // A taken name, even a dangling link, moves the note to the counter.
  fs::create_directories(at("聊天/家人/2024-03"));
  const std::string base = "聊天/家人/2024-03/家人-聊天-" + digest.substr(0, 12);
  // The link's target does not exist, so a check that follows links would take the name for free.
  // The note must go to " (1)" instead.
  fs::create_symlink(at("nowhere"), at(base + ".md"));
  const Json item = ok("commit_wechat_chat_import", commit_args(id));
  EXPECT_EQ(fs::path(item["file_path"].get<std::string>()), at(base + " (1).md"));
}

TEST_F(ChatImportCommands, ChangedStagingIsRefused) {
  const std::string id = uuid::new_v4();
  prepare(id);
  fs::path work;
  // One preview was made, so staging holds one session folder; this loop relies on that to find it
  // without knowing its name.
  for (const auto& e : fs::directory_iterator(staging)) work = e.path();
  fs::remove(work / "media" / "media-1.jpg");
  // The link leads to a readable staged file, so merely opening media-1.jpg would succeed; the
  // commit still has to refuse it.
  fs::create_symlink(work / "media" / "media-2.amr", work / "media" / "media-1.jpg");
  EXPECT_EQ(err("commit_wechat_chat_import", commit_args(id)), "聊天附件已变化，请重新选择文件");
  // The replaced attachment is still there, so getting the archive's message shows that the
  // archive is checked before the attachments.
  std::ofstream(work / "source.zip", std::ios::app) << "x";
  EXPECT_EQ(err("commit_wechat_chat_import", commit_args(id)), "原始归档已变化，请重新选择文件");
  EXPECT_FALSE(fs::exists(at("聊天/家人/2024-03/assets")));
}

TEST_F(ChatImportCommands, UnparsedTranscriptIsShownWholeFromItsStagedFile) {
  // The literal is split after the byte order mark because a hex escape takes as many hex digits
  // as follow: "\xBFa" would be read as one escape.
  const std::string raw = "\xEF\xBB\xBF" "a < b\r\n& c";
  testing::write_raw_zip(archive_path("纪要.zip"), {{.name = "聊天记录.txt", .data = raw}});
  const std::string id = uuid::new_v4();
  const Json preview = ok("prepare_wechat_chat_import", prepare_args(id, archive_path("纪要.zip")));
  EXPECT_EQ(preview["messageCount"], 0);
  // The preview drops the byte order mark and turns CRLF into LF, while the staged file keeps the
  // raw bytes.
  EXPECT_EQ(preview["text"], "a < b\n& c");
  fs::path work;
  for (const auto& e : fs::directory_iterator(staging)) work = e.path();
  const fs::path staged = work / "media" / "media-0.txt";
  ASSERT_EQ(slurp(staged), raw);
  // Same size, other bytes: refused before anything is written, the session kept.
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << "\xEF\xBB\xBF" "a < B\r\n& c";
  EXPECT_EQ(err("commit_wechat_chat_import", commit_args(id)), "聊天附件已变化，请重新选择文件");
  EXPECT_FALSE(fs::exists(at("聊天")));
  // Restoring the exact bytes is enough for the same session to commit, so the refusal above did
  // not end it.
  std::ofstream(staged, std::ios::binary | std::ios::trunc) << raw;
  const Json item = ok("commit_wechat_chat_import", commit_args(id));
  const std::string page = slurp(item["file_path"].get<std::string>());
  // With no messages found, the page shows the text as one escaped block in place of message
  // headings.
  EXPECT_NE(page.find("</p>\n<pre><code>a &lt; b\n&amp; c</code></pre>\n\n<h2>"), std::string::npos) << page;
}

TEST_F(ChatImportCommands, FailedSaveLeavesNothingAndCanBeRetried) {
  const std::string id = uuid::new_v4();
  prepare(id);
  // Makes inserts into the notes table fail, so the commit breaks on its rows and has to take back
  // its files.
  fail_on("INSERT", "notes");
  const std::string error = err("commit_wechat_chat_import", commit_args(id));
  EXPECT_TRUE(error.ends_with("[database]")) << error;
  const std::string rel = "聊天/家人/2024-03/家人-聊天-" + digest.substr(0, 12) + ".md";
  EXPECT_FALSE(exists(rel));
  auto resources = trash_resources::note_resource_dir(at(rel));
  EXPECT_FALSE(fs::exists(resources->dir));
  EXPECT_FALSE(fs::exists(at("聊天"))) << "the folders made for the note are gone too";
  // A folder that was there before stays.
  fs::create_directories(at("聊天/家人"));
  // The insert still fails. Getting the same database error, not kPreviewGone, shows that the
  // first failure kept the session.
  EXPECT_EQ(err("commit_wechat_chat_import", commit_args(id)), error);
  EXPECT_TRUE(fs::is_directory(at("聊天/家人")));
  // Rollback removes the month folder this commit made but stops at 家人, which was there before it.
  EXPECT_FALSE(fs::exists(at("聊天/家人/2024-03")));
}

// The files are written while the note's rows are: a failure there is the
// one reported, and the rows are not committed.
TEST_F(ChatImportCommands, FailedFilesLeaveNoRows) {
  const std::string id = uuid::new_v4();
  prepare(id);
  fs::path work;
  for (const auto& e : fs::directory_iterator(staging)) work = e.path();
  // A folder with something in it sits where the commit record belongs, so neither a write nor a
  // rename can put the record there.
  fs::create_directories(work / kCommitRecordName / "in the way");
  const std::string error = err("commit_wechat_chat_import", commit_args(id));
  // The error must come from the file work, not from the rows being abandoned because of it.
  EXPECT_FALSE(error.ends_with("[database]")) << error;
  EXPECT_EQ(conn().sqlite().execAndGet("SELECT COUNT(*) FROM notes").getInt(), 0);
  EXPECT_FALSE(fs::exists(at("聊天")));
  // Clearing the way lets the same session commit, this time leaving one note file and one row.
  fs::remove_all(work / kCommitRecordName);
  const Json item = ok("commit_wechat_chat_import", commit_args(id));
  EXPECT_TRUE(fs::is_regular_file(item["file_path"].get<std::string>()));
  EXPECT_EQ(conn().sqlite().execAndGet("SELECT COUNT(*) FROM notes").getInt(), 1);
}

TEST_F(ChatImportCommands, PrepareErrorsCancelTheSession) {
  const std::string id = uuid::new_v4();
  // The expected root is not the open library. This refusal leaves the id usable, since the next
  // call with it gets as far as reading the archive.
  EXPECT_EQ(err("prepare_wechat_chat_import",
                Json{{"id", id}, {"file", picked(archive_path("家人.zip"))}, {"expectedRoot", (dir() / "in").string()}}),
            "笔记库已切换，请重新选择聊天归档");
  std::ofstream(archive_path("bad.zip")) << "nope";
  EXPECT_TRUE(err("prepare_wechat_chat_import", prepare_args(id, archive_path("bad.zip"))).starts_with("无法读取聊天 ZIP："));
  // The archive is good, but the id was spent by the failed read above, so a new attempt needs a
  // new id.
  EXPECT_EQ(err("prepare_wechat_chat_import", prepare_args(id, archive_path("家人.zip"))), kCancelledOrDuplicate);
  // A malformed id is an error, while a well-formed id with no session behind it is cancelled
  // without complaint.
  EXPECT_EQ(err("cancel_wechat_chat_import", Json{{"id", "x"}}), kBadRequestId);
  EXPECT_TRUE(ok("cancel_wechat_chat_import", Json{{"id", uuid::new_v4()}}).is_null());
}

TEST_F(ChatImportCommands, LeftoverOfAnInterruptedCommitIsRolledBack) {
  // What a stop between the commit record and the save leaves behind.
  const fs::path note = at("聊天/家人/2024-03/家人-聊天-x.md");
  // Makes the folder but not the note itself; the missing note file is what marks this commit as
  // unfinished.
  fs::create_directories(note.parent_path());
  auto resources = trash_resources::note_resource_dir(note);
  fs::create_directories(resources->dir);
  std::ofstream(resources->dir / "media-1.jpg") << "half";
  const fs::path left = staging / uuid::new_v4();
  fs::create_directories(left);
  std::ofstream(left / kCommitRecordName) << pending_commit_json({root(), note});
  // And one whose note was saved: nothing of the library goes.
  const fs::path saved_note = at("saved.md");
  write("saved.md", "x");
  auto saved_resources = trash_resources::note_resource_dir(saved_note);
  fs::create_directories(saved_resources->dir);
  const fs::path left_saved = staging / uuid::new_v4();
  fs::create_directories(left_saved);
  std::ofstream(left_saved / kCommitRecordName) << pending_commit_json({root(), saved_note});

  // Both session folders go. The resource folder goes only for the record whose note is missing;
  // the one beside saved.md stays.
  recover_leftovers(*app.wechat_imports, staging);
  EXPECT_FALSE(fs::exists(resources->dir));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(saved_resources->dir));
  EXPECT_FALSE(fs::exists(left_saved));
}

TEST_F(ChatImportCommands, NoteWrittenBeforeAStopGetsItsRowsAtTheNextStart) {
  const std::string id = uuid::new_v4();
  // Another writer holds the database, so the commit waits for its rows
  // right after the note file is in place; the stop comes then.
  SQLite::Database reader(db_path().string(), SQLite::OPEN_READONLY);
  const fs::path month = at("聊天/家人/2024-03");
  // The month folder does not exist until the child creates it. With the error_code overload such
  // a poll finds nothing instead of throwing.
  auto note_file = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(month, ec))
      if (e.path().extension() == ".md") return e.path();
    return std::nullopt;
  };
  // The import runs in a program of its own (a forked copy of this process
  // would inherit threads it does not have), which holds the write lock on
  // a second connection of its own.
  const fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "chat_commit_child";
  // Polls for the note file and kills the child once it appears, while the held write lock still
  // keeps its rows out of the database.
  const auto status = testing::kill_when({.argv = {child.string(), dir().path().string(),
                                                   archive_path("家人.zip").string(), id, "held"}},
                                         [&] { return note_file().has_value(); }, std::chrono::seconds(60));
  EXPECT_EQ(status.signal, SIGKILL) << "the commit ended before it was stopped, exit " << status.code.value_or(-1);
  // Looked up again after the child is gone, since the polling callback reports just yes or no.
  const auto note = note_file();
  ASSERT_TRUE(note);
  const std::string path = note->string();
  // Builds a new statement per call and ends it on return, so the second call sees what recovery
  // wrote and no open read is left behind.
  auto row_of = [&] {
    SQLite::Statement q(reader, "SELECT metadata FROM notes WHERE file_path = ?1");
    q.bind(1, path);
    return q.executeStep() ? std::optional<std::string>(q.getColumn(0).getString()) : std::nullopt;
  };
  ASSERT_FALSE(row_of()) << "the stop came before the rows";

  // The next start runs the leftover pass of a fresh registry.
  auto restarted = std::make_shared<WechatImportState>();
  restarted->settings = app.wechat_imports->settings;
  // This call passes the database, unlike the rollback test, so the rows for the finished note
  // file can be added.
  recover_leftovers(*restarted, staging, app.db.get());
  const auto metadata = row_of();
  ASSERT_TRUE(metadata);
  const Json chat = json::parse_strict(*metadata)[std::string(kImportMetadataKey)];
  EXPECT_EQ(chat["sourceSha256"], digest);
  EXPECT_EQ(chat["chatName"], "家人");
  EXPECT_EQ(chat["messageCount"], 2);
  EXPECT_TRUE(fs::exists(trash_resources::note_resource_dir(*note)->dir / kLicenceFileName));
  // The archive now counts as imported.
  app.wechat_imports = restarted;
  // The recovered note is found by a later preview of the same archive, so recovery also restored
  // what the duplicate lookup needs.
  EXPECT_EQ(prepare(uuid::new_v4())["duplicate"]["file_path"], path);
}

// A chat-archive commit with each of its writes, flushes, renames and
// commits failed in turn (ENOSPC, EIO, SQLITE_FULL, SQLITE_BUSY): the commit
// is refused, the library (files and rows) is as before or as after, and the
// next commit of the same import goes through.
class ChatCommitRun : public ChatImportCommands {
 public:
  // googletest declares TestBody pure virtual. The empty override lets the fault loop create this
  // fixture as a plain local object, for which googletest calls neither SetUp nor TearDown.
  void TestBody() override {}
  void prepare_import() { prepare(id); }
  bridge::Reply commit() { return call("commit_wechat_chat_import", commit_args(id)); }
  // A failed commit ends its session: the user picks the archive again.
  void prepare_again() {
    id = uuid::new_v4();
    prepare(id);
  }
  // The import time and the fresh ids read alike in every run.
  std::pair<std::map<std::string, std::string>, std::string> state() {
    // Replaces UUIDs and runs of two or more digits, so "2024-03-05 09:07" becomes "#-#-# #:#".
    // Single digits stay, which keeps a message count of 2 under comparison.
    static const std::regex varying("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9]{2,}");
    // The resource folder's name ends in a fresh suffix.
    static const std::regex folder("-[0-9a-f]{8}/");
    // The folder suffix must be replaced first. The other pattern would turn "-12ab34cd/" into
    // "-#ab#cd/", leaving letters that differ from run to run.
    const auto plain = [](const std::string& t) {
      return std::regex_replace(std::regex_replace(t, folder, "-#/"), varying, "#");
    };
    std::map<std::string, std::string> out;
    // Folders are listed with "<dir>" as their bytes and are skipped, so the comparison covers
    // files and rows.
    for (const auto& [rel, bytes] : files())
      if (bytes != "<dir>") out[plain(rel)] = plain(bytes);
    std::string table = rows();
    const std::string place = root().string();
    // Each run has its own library root. It must be replaced before plain() runs, which could
    // alter digits in the path so that it no longer matches.
    for (std::size_t at; (at = table.find(place)) != std::string::npos;) table.replace(at, place.size(), "<root>");
    return {out, plain(table)};
  }
  std::string id = uuid::new_v4();
};

// A clean run records the state before and after a commit and counts its steps. Then each counted
// step is failed in a fresh library and the result is compared with those two states.
TEST(ChatImportFaultLoop, ACommitFailedAtAnyStepLeavesTheLibraryBeforeOrAfter) {
  namespace fp = platform::fault_points;
  decltype(std::declval<ChatCommitRun&>().state()) before, after;
  long steps[4];
  {
    ChatCommitRun clean;
    clean.prepare_import();
    before = clean.state();
    // Reset after prepare, so the counts cover the commit alone. The faults below are armed at the
    // same point, which keeps the step numbers in line.
    fp::reset();
    ASSERT_EQ(testing::error_of(clean.commit()).substr(0, 4), "<ok:");
    for (int i = 0; i < 4; ++i) steps[i] = fp::count(static_cast<fp::Step>(i));
    fp::reset();
    after = clean.state();
  }
  // If the two states were equal, the before-or-after check below could not tell a refused commit
  // from a completed one.
  ASSERT_NE(before, after);
  const std::pair<fp::Step, int> faults[] = {{fp::Step::write, ENOSPC},
                                             {fp::Step::flush, EIO},
                                             {fp::Step::rename, EIO},
                                             {fp::Step::commit, SQLITE_FULL},
                                             {fp::Step::commit, SQLITE_BUSY}};
  for (const auto& [step, error] : faults) {
    const long n = steps[static_cast<int>(step)];
    // Steps count from 1: with three writes in the clean run, three runs fail the first, second
    // and third write in turn.
    for (long k = 1; k <= n; ++k) {
      SCOPED_TRACE("step kind " + std::to_string(static_cast<int>(step)) + " #" + std::to_string(k) + " of " +
                   std::to_string(n) + ", error " + std::to_string(error));
      ChatCommitRun run;
      run.prepare_import();
      fp::arm(step, k, error);
      const std::string reply = testing::error_of(run.commit());
      // Disarmed before the state is read and the import retried, so the fault cannot strike
      // outside the commit under test.
      fp::reset();
      // An error is required even when the library already matches the finished state.
      EXPECT_NE(reply.substr(0, 4), "<ok:") << "reported success";
      const auto now = run.state();
      EXPECT_TRUE(now == before || now == after) << "left a state between before and after";
      // If the state is already the finished one, the archive is in the library and a retry would
      // just find the duplicate, so only the unchanged case is retried.
      if (now == before) {
        run.prepare_again();
        EXPECT_EQ(testing::error_of(run.commit()).substr(0, 4), "<ok:") << "the next commit failed";
        const auto again = run.state();
        EXPECT_EQ(again.first, after.first);
        EXPECT_EQ(again.second, after.second);
      }
      // Stops at the first failing step, whose trace names it, instead of repeating the failure
      // for the steps after it.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST_F(ChatImportCommands, ShareInboxItemThroughPreviewAndCommit) {
  const fs::path inbox = dir() / "inbox" / "v1";
  app.wechat_imports->settings.inbox_root = inbox;
  // Nothing has been published under this inbox yet; that lists as empty, not as an error.
  EXPECT_EQ(ok("list_wechat_share_inbox").dump(), R"({"items":[],"errors":[]})");
  const auto batch = publish_share_batch(inbox, {archive_path("家人.zip")});
  const Json listing = ok("list_wechat_share_inbox");
  ASSERT_EQ(listing["items"].size(), 1u);
  const Json pending = listing["items"][0];
  EXPECT_EQ(pending["displayName"], "家人.zip");
  const std::string id = uuid::new_v4();
  Json args{{"id", id}, {"batchId", batch.batch_id}, {"itemId", pending["itemId"]}, {"expectedRoot", root().string()}};
  Json wrong = args;
  wrong["expectedRoot"] = (dir() / "in").string();
  // The refusal for the wrong library does not use up the id: the next call prepares with the same
  // one.
  EXPECT_EQ(err("prepare_wechat_share_import", wrong), kShareLibrarySwitched);
  const Json preview = ok("prepare_wechat_share_import", args);
  EXPECT_EQ(preview["sourceName"], "家人.zip");
  EXPECT_EQ(preview["chatName"], "家人");
  const Json item = ok("commit_wechat_chat_import", commit_args(id));
  // The commit takes the batch out of its published folder; a receipt under completed, named after
  // the item, ties it to the note and the digest.
  EXPECT_FALSE(fs::exists(batch.folder));
  const fs::path done = inbox / "completed" / batch.batch_id;
  const Json receipt = json::parse_strict(slurp(done / ("receipt-" + pending["itemId"].get<std::string>() + ".json")));
  EXPECT_EQ(receipt["noteId"], item["id"]);
  EXPECT_EQ(receipt["sha256"], digest);
  EXPECT_TRUE(ok("list_wechat_share_inbox")["items"].empty());
}

TEST(ChatRecovery, RefusesRecordsOutsideTheirRoot) {
  testing::TempDir dir;
  fs::create_directories(dir / "root");
  fs::create_directories(dir / "other");
  // Writes the record over any earlier one in the same work folder and returns the exception's
  // text, or "ok" when recovery accepts it.
  auto run = [&](const std::string& record) {
    fs::create_directories(dir / "w");
    std::ofstream(dir / "w" / kCommitRecordName, std::ios::trunc) << record;
    try {
      recover_chat_import(dir / "w");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  const std::string root = (dir / "root").string();
  // The note lies beside the root, not under it, so recovery must not touch its resources. The
  // next record stays inside but does not end in .md.
  EXPECT_EQ(run(pending_commit_json({dir / "root", dir / "other" / "n.md"})), kBadRecoveryPath);
  EXPECT_EQ(run(pending_commit_json({dir / "root", dir / "root" / "n.txt"})), kBadRecoveryPath);
  // This target is outside the named root as well, yet the missing root is the error reported.
  EXPECT_EQ(run(pending_commit_json({dir / "gone", dir / "root" / "n.md"})), kRootUnavailable);
  // An array of two strings, root then target, is accepted like the object form.
  EXPECT_EQ(run("[\"" + root + "\",\"" + root + "/n.md\"]"), "ok");
  // A repeated key is refused even though both values agree, and so is a record without a root.
  EXPECT_EQ(run("{\"root\":\"" + root + "\",\"root\":\"" + root + "\",\"target\":\"x.md\"}"), kBadRecord);
  EXPECT_EQ(run("{\"target\":\"" + root + "/n.md\"}"), kBadRecord);
  EXPECT_EQ(run(std::string(16'385, ' ')), kBadRecord);
  const fs::path note = dir / "root" / "n.md";
  auto resources = trash_resources::note_resource_dir(note);
  fs::create_directories(resources->dir.parent_path());
  // The resource folder is a link out of the root. Removing its contents during rollback would
  // reach into the other folder, so the record is refused.
  fs::create_directory_symlink(dir / "other", resources->dir);
  EXPECT_EQ(run(pending_commit_json({dir / "root", note})), kBadRecoveryResources);
  EXPECT_TRUE(fs::exists(dir / "other"));
}

}  // namespace
}  // namespace quillora::wechat
