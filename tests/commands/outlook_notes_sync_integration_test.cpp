#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/base64.h"
#include "db/database.h"
#include "library/note_repository.h"
#include "access/path_policy.h"
#include "support/killed_child.h"
#include "support/credential_dir.h"
#include "support/file_commands_fixture.h"
#include "support/outlook_identity_peer.h"
#include "support/outlook_graph_peer.h"
#include "cloud_office/endpoints.h"
#include "sync/local_operation.h"
#include "cloud_office/credentials.h"
#include "sync/outlook_notes/note_files.h"
#include "sync/outlook_notes/round.h"
#include "sync/outlook_notes/round_context.h"
#include "sync/outlook_notes/store.h"

namespace quillora::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace on = sync::outlook_notes;

// The eight bytes of the PNG signature followed by filler text, enough to stand for an attachment
// declared as image/png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Every scenario runs on both channels: the notes endpoint and the mailbox's
// Notes folder, one store behind both in the double.
enum class Channel { Notes, Mail };

class OutlookSync : public FileCommandsFixture, public ::testing::WithParamInterface<Channel> {
 protected:
  OutlookSync() : certs(make_test_certificates()), identity(certs), graph(certs) {
    credential_dir();
    // The file also serves the child program of the kill test, which receives its path as an
    // argument.
    std::ofstream(dir.path() / "ca.pem") << certs.ca_pem;
    cloud_office::endpoints::Endpoints e;
    e.identity_global = identity.base();
    e.graph_global = graph.graph_base();
    e.ca_file = (dir.path() / "ca.pem").string();
    e.graph_time_unit = 20ms;
    e.graph_request_timeout = 10'000ms;
    cloud_office::endpoints::set(e);
    // Events are appended under a mutex because the callback need not run on the test's thread.
    app.events = [this](std::string_view event, const Json& payload, const std::optional<std::string>&) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(event, payload);
    };
    cloud_office::Credentials c;
    c.client_id = "00000000-0000-0000-0000-00000000000a";
    c.account_id = "acct";
    c.email = "me@example.com";
    c.access_token = "token-1";
    c.refresh_token = "refresh-1";
    // The token stays valid for an hour, so a refresh takes place only in tests where the peer
    // refuses it.
    c.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 3600;
    c.backend = mail() ? "mail_notes" : "notes";
    c.granted_permissions = std::vector<std::string>{permission()};
    EXPECT_TRUE(cloud_office::save_outlook_credentials(c));
    // The mail channel prefixes the account id, which keeps its folder and state apart from those
    // of the notes channel for the same account. scope() has to use the same prefix.
    folder = on::outlook_local_folder(notes, mail() ? "mail-notes:acct" : "acct", "me@example.com");
  }
  ~OutlookSync() override {
    (void)cloud_office::clear_outlook_credentials();
    cloud_office::endpoints::reset();
  }

  static bool mail() { return GetParam() == Channel::Mail; }
  static std::string permission() { return mail() ? "Mail.ReadWrite" : "ShortNotes.ReadWrite"; }
  // The channel's collection below the Graph base, as the log shows it.
  static std::string collection() { return mail() ? "/v1.0/me/mailFolders/notes/messages" : "/v1.0/me/notes"; }
  // The first request of every listing.
  static std::string listing() { return mail() ? collection() + "?" : "/v1.0/me/notes/delta"; }

  // Starts a manual round with writing allowed. An error reply is recorded as a test failure and
  // null is returned, so the test itself runs on.
  Json round_ok() {
    auto reply = call("outlook_notes_sync", {{"automatic", false}, {"allowWrites", true}});
    if (const auto* error = std::get_if<std::string>(&reply)) {
      ADD_FAILURE() << *error;
      return nullptr;
    }
    return std::get<Json>(reply);
  }
  // The counterpart for rounds that must fail: success is recorded as a failure together with the
  // summary, and an empty text is returned.
  std::string round_error() {
    auto reply = call("outlook_notes_sync", {{"automatic", false}, {"allowWrites", true}});
    if (const auto* error = std::get_if<std::string>(&reply)) return *error;
    ADD_FAILURE() << "round succeeded: " << std::get<Json>(reply).dump();
    return {};
  }
  // The fixture's read, write and exists helpers take paths relative to the library root.
  std::string rel(const fs::path& p) const { return fs::relative(p, notes).string(); }
  // The synced files of the account folder (no hidden or resource entries).
  std::map<std::string, std::string> synced() const {
    // Keyed by file name and limited to .md files directly in the folder. A folder that does not
    // exist yet gives an empty map.
    std::map<std::string, std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.is_regular_file() && e.path().extension() == ".md") out[e.path().filename().string()] = read(rel(e.path()));
    return out;
  }
  // Directory order is not fixed, so callers compare the full content only when they expect a
  // single copy and otherwise check the count.
  std::vector<std::string> conflict_texts() const {
    std::vector<std::string> out;
    const fs::path c = notes / "Outlook 备忘录冲突";
    if (!fs::exists(c)) return out;
    for (const auto& e : fs::directory_iterator(c))
      if (e.is_regular_file()) out.push_back(read(rel(e.path())));
    return out;
  }
  // The name is computed from subject and remote id, so the subject passed here must be the one
  // the note was downloaded with; "Title" suits only notes created under that title.
  fs::path file_of(const std::string& remote_id, const std::string& subject = "Title") const {
    return folder / on::downloaded_note_name(subject, remote_id);
  }
  // A local save as the editor makes it: under the local operation lock, advancing the generation.
  void editor_save(const fs::path& p, const std::string& text) {
    auto db = app.db;
    // The local operation lock is taken first and the writer mutex inside it. Going through this
    // lock is what lets a running round notice the save, unlike the plain write() used elsewhere.
    sync::local_operation::run_local_operation([&] {
      std::lock_guard lock(db->writer->mutex);
      note_repository::save_note(*db->writer->connection, p, text);
    });
  }
  std::size_t count_events() {
    std::lock_guard lock(events_mutex);
    return events.size();
  }
  std::string scope() const {
    return on::outlook_state_scope(mail() ? "mail-notes:acct" : "acct", notes);
  }
  std::size_t log_count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : graph.log()) n += l.starts_with(prefix);
    return n;
  }

  // The certificates must be declared before the two peers, which are constructed from them.
  TestCertificates certs;
  OutlookIdentityPeer identity;
  OutlookGraphPeer graph;
  fs::path folder;
  std::mutex events_mutex;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_P(OutlookSync, FirstRoundDownloadsThenCreatesThenStaysQuiet) {
  // The image source cid:i1 refers to the attachment whose contentId is i1. The download has to
  // store that attachment and replace the reference with a link below assets/.
  const std::string id = graph.put_note(
      "Title", "<p>hello <img src='cid:i1'></p>",
      {Json{{"id", "a1"}, {"contentBytes", base64::encode(kPng)}, {"contentType", "image/png"}, {"contentId", "i1"}}});
  Json summary = round_ok();
  EXPECT_EQ(summary.dump(), Json({{"downloaded", 1}, {"uploaded", 0}, {"deleted_local", 0}, {"deleted_remote", 0},
                                  {"conflicts", Json::array()}, {"folder", folder.string()}})
                                .dump());
  const std::string text = read(rel(file_of(id)));
  EXPECT_TRUE(text.starts_with("# Title\n\nhello ![](<assets/")) << text;
  EXPECT_EQ(count_events(), 1u);
  EXPECT_EQ(events[0].first, "quillora-outlook-notes-finished");

  // The heading becomes the remote subject, and the remaining text is sent escaped inside a pre
  // element. The file name "mine" plays no part in the subject.
  write(rel(folder / "mine.md"), "# Mine\n\nlocal <b> & text");
  summary = round_ok();
  EXPECT_EQ(summary["uploaded"], 1);
  bool found = false;
  for (const Json& n : graph.notes())
    if (n["subject"] == "Mine") {
      found = true;
      EXPECT_EQ(n["body"]["content"], "<html><body><pre>local &lt;b&gt; &amp; text</pre></body></html>");
      EXPECT_EQ(n["categories"].size(), 1u);
      // This category is the marker by which a later round recognises a note created from here, as
      // the lost reply test shows.
      EXPECT_TRUE(n["categories"][0].get<std::string>().starts_with("Quillora-"));
    }
  EXPECT_TRUE(found);

  // The next round meets the creation in the listing; the one after is
  // unchanged. The notes channel makes one delta request and no note, body
  // or attachment reads; the mail channel lists the folder and reads each
  // of the two notes and its attachment page, and neither writes.
  round_ok();
  graph.clear_log();
  summary = round_ok();
  EXPECT_EQ(summary["downloaded"], 0);
  EXPECT_EQ(summary["uploaded"], 0);
  const auto log = graph.log();
  // In the mail channel that makes 1 listing + 2 notes x 2 reads = 5 requests.
  ASSERT_EQ(log.size(), mail() ? 5u : 1u) << log.back();
  EXPECT_TRUE(log[0].starts_with("GET " + listing())) << log[0];
  for (const auto& line : log) EXPECT_TRUE(line.starts_with("GET ")) << line;
  // Four rounds have run, and each finished one sends one event, including the round that changed
  // nothing.
  EXPECT_EQ(count_events(), 4u);
}

TEST_P(OutlookSync, EditsOnEitherSideAndBothKeepEveryVersion) {
  const std::string a = graph.put_note("A", "<p>a0</p>");
  const std::string b = graph.put_note("B", "<p>b0</p>");
  const std::string c = graph.put_note("C", "<p>c0</p>");
  round_ok();
  // A is edited only locally, B only remotely and C on both sides, so one round covers all three
  // cases.
  write(rel(file_of(a, "A")), "# A\n\na-local");
  graph.put_note("B", "<p>b-remote</p>", {}, b);
  write(rel(file_of(c, "C")), "# C\n\nc-local");
  graph.put_note("C", "<p>c-remote</p>", {}, c);
  const Json summary = round_ok();
  EXPECT_EQ(graph.note(a)->at("body").at("content"), "<html><body><pre>a-local</pre></body></html>");
  EXPECT_EQ(read(rel(file_of(b, "B"))), "# B\n\nb-remote");
  // When both sides changed, the remote text takes over the file and the local text moves to the
  // conflict folder.
  EXPECT_EQ(read(rel(file_of(c, "C"))), "# C\n\nc-remote");
  EXPECT_EQ(conflict_texts(), std::vector<std::string>{"# C\n\nc-local"});
  EXPECT_EQ(summary["conflicts"].size(), 1u);
  EXPECT_EQ(summary["uploaded"], 1);
  // B and C are the two downloads: a conflict counts as a download as well as in its own list.
  EXPECT_EQ(summary["downloaded"], 2);
}

TEST_P(OutlookSync, DeletionsOnEitherSide) {
  const std::string a = graph.put_note("A", "a");
  const std::string b = graph.put_note("B", "b");
  const std::string c = graph.put_note("C", "c");
  const std::string d = graph.put_note("D", "d");
  round_ok();
  fs::remove(file_of(a, "A"));                  // local delete, remote unchanged
  fs::remove(file_of(b, "B"));                  // local delete, remote edited
  graph.put_note("B", "b-remote", {}, b);
  graph.remove_note(c);                          // remote delete, local unchanged
  graph.remove_note(d);                          // remote delete, local edited
  write(rel(file_of(d, "D")), "# D\n\nd-local");
  const Json summary = round_ok();
  EXPECT_FALSE(graph.note(a));
  // A local deletion does not win over a remote edit: the file comes back with the new text.
  EXPECT_EQ(read(rel(file_of(b, "B"))), "# B\n\nb-remote");
  EXPECT_FALSE(exists(rel(file_of(c, "C"))));
  EXPECT_FALSE(exists(rel(file_of(d, "D"))));
  // The edited file of D is removed as the remote deletion asks, but its local text survives as a
  // conflict copy.
  EXPECT_EQ(conflict_texts(), std::vector<std::string>{"# D\n\nd-local"});
  EXPECT_EQ(summary["deleted_remote"], 1);
  // C and D were removed here and A on the service. B counts in neither sum, because it was
  // restored.
  EXPECT_EQ(summary["deleted_local"], 2);
  EXPECT_EQ(text_of("SELECT COUNT(*) FROM notes WHERE is_trashed=1"), "2");
}

TEST_P(OutlookSync, SameTitleOnBothSidesGivesTwoNotesEachSide) {
  graph.put_note("Same", "remote");
  write(rel(folder / "Same.md"), "# Same\n\nlocal");
  round_ok();
  // Equal titles do not make a link. The local note is uploaded as a second one, and the download
  // gets a name built with its remote id, so it does not overwrite Same.md.
  EXPECT_EQ(graph.notes().size(), 2u);
  EXPECT_EQ(synced().size(), 2u);
}

TEST_P(OutlookSync, RefusedUpdateAndRewrittenCreationKeepTheLocalVersion) {
  const std::string a = graph.put_note("A", "a0");
  round_ok();
  write(rel(file_of(a, "A")), "# A\n\nlocal edit");
  // The note changes right after the push read it: the PATCH meets 412.
  bool changed = false;
  // The hook sees a request before the peer answers it, and returning nullopt leaves the answer to
  // the peer. The remote note is altered in that gap, once only, so the version sent with the
  // PATCH is already out of date.
  graph.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    if (r.method == "PATCH" && !changed) {
      changed = true;
      graph.put_note("A", "remote meanwhile", {}, a);
    }
    return std::nullopt;
  });
  Json summary = round_ok();
  EXPECT_EQ(read(rel(file_of(a, "A"))), "# A\n\nremote meanwhile");
  EXPECT_EQ(conflict_texts(), std::vector<std::string>{"# A\n\nlocal edit"});
  // A refused update is not counted as an upload.
  EXPECT_EQ(summary["uploaded"], 0);
  // The hook refers to a local variable of this test, and the second half needs undisturbed
  // answers, so it is removed here.
  graph.set_fault({});

  // The service now changes the body while creating the note. The round must take the service's
  // text into the file, count a download instead of an upload, and keep what was written locally
  // as a conflict copy.
  graph.rewrite_created = true;
  write(rel(folder / "new.md"), "# New\n\nmine");
  summary = round_ok();
  EXPECT_EQ(summary["uploaded"], 0);
  EXPECT_EQ(summary["downloaded"], 1);
  EXPECT_EQ(read(rel(folder / "new.md")), "# New\n\nrewritten by the service");
  // One copy from the refused update and one from the rewritten creation.
  EXPECT_EQ(conflict_texts().size(), 2u);
}

TEST_P(OutlookSync, LostCreationReplyIsAdoptedByItsMarker) {
  write(rel(folder / "new.md"), "# New\n\nmine");
  // The service stores the note but its reply never arrives, so the round fails without knowing
  // the new note's id.
  graph.drop_create_reply = true;
  EXPECT_EQ(round_error(), "Microsoft 网络连接失败；本地笔记和待同步状态已保留，请稍后重试");
  EXPECT_EQ(graph.notes().size(), 1u);
  graph.drop_create_reply = false;
  // Clearing the log drops the first POST, so the loop below sees only the requests of the second
  // round.
  graph.clear_log();
  round_ok();
  EXPECT_EQ(graph.notes().size(), 1u);
  EXPECT_EQ(read(rel(folder / "new.md")), "# New\n\nmine");
  // The next round must find the note by its marker and link it. Another POST to the collection
  // would leave a duplicate on the service.
  for (const auto& line : graph.log()) EXPECT_NE(line, "POST " + collection());
}

TEST_P(OutlookSync, ALocalSaveDuringANetworkWaitEndsTheRound) {
  const std::string a = graph.put_note("A", "a0");
  round_ok();
  // The cursor is kept for the comparison after the interrupted round.
  const std::string cursor = text_of("SELECT delta FROM outlook_notes_state");
  graph.put_note("A", "a1", {}, a);
  std::thread saver;
  graph.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // joinable() doubles as a once-only flag: the save starts with the first listing request of
    // the round, while that request is still waiting for its answer.
    if (r.target.starts_with(listing()) && !saver.joinable()) {
      saver = std::thread([&] { editor_save(file_of(a, "A"), "# A\n\nsaved in the editor"); });
      ScriptedResponse slow;
      slow.status = 500;
      // The answer takes 3000 ms, but the round has to end within 2500 ms. It must therefore react
      // to the save itself and not to the late reply.
      slow.delay = 3000ms;
      return slow;
    }
    return std::nullopt;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(round_error(), "本地笔记已变更，本轮同步已让出文件操作；下次同步将重新核对文件");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  saver.join();
  // After the join, joinable() is false again and the hook would start a second save, so it is
  // removed before the next round.
  graph.set_fault({});
  EXPECT_EQ(read(rel(file_of(a, "A"))), "# A\n\nsaved in the editor");
  EXPECT_EQ(text_of("SELECT last_error FROM outlook_notes_state"),
            "本地笔记已变更，本轮同步已让出文件操作；下次同步将重新核对文件");
  // An unmoved cursor makes the next listing report the remote edit a1 again; otherwise that edit
  // would be skipped.
  EXPECT_EQ(text_of("SELECT delta FROM outlook_notes_state"), cursor);
  // The one event comes from the first round, so an interrupted round sends none.
  EXPECT_EQ(count_events(), 1u);
  // Both versions survive the next round.
  round_ok();
  EXPECT_EQ(read(rel(file_of(a, "A"))), "# A\n\na1");
  EXPECT_EQ(conflict_texts(), std::vector<std::string>{"# A\n\nsaved in the editor"});
}

TEST_P(OutlookSync, RefusedSignInRefreshesOnceAndAFailedRefreshIsStored) {
  graph.put_note("A", "a0");
  // The peer now accepts only token-2, so the saved token-1 is refused even though it has not
  // expired. The round has to refresh and repeat the request.
  graph.set_token("token-2");
  identity.script_token(OutlookIdentityPeer::tokens("token-2", std::nullopt, permission()));
  round_ok();
  EXPECT_EQ(form_field(identity.token_forms().at(0), "grant_type"), "refresh_token");
  // The new access token must be saved, or the following round would start with the refused one
  // again.
  EXPECT_EQ((*cloud_office::load_outlook_credentials())->access_token, "token-2");

  graph.set_token("token-3");
  // When the refresh itself is refused, the round fails with the sign-in message, which is also
  // stored as the last error.
  identity.script_token(OutlookIdentityPeer::oauth_error("invalid_grant"));
  EXPECT_EQ(round_error(), "Microsoft 授权已失效，请重新登录；本地笔记仍然保留");
  EXPECT_EQ(text_of("SELECT last_error FROM outlook_notes_state"), "Microsoft 授权已失效，请重新登录；本地笔记仍然保留");
}

TEST_P(OutlookSync, BusyDisabledAndSignedOutRounds) {
  // Sync has not been switched on for this scope, so an automatic round returns null without a
  // request. A manual round does not need the switch.
  EXPECT_TRUE(std::get<Json>(call("outlook_notes_sync", {{"automatic", true}})).is_null());
  EXPECT_TRUE(graph.log().empty());
  {
    std::lock_guard busy(on::outlook_notes_lock());
    EXPECT_EQ(round_error(), "Outlook 备忘录正在连接或同步，请稍后重试");
  }
  (void)cloud_office::clear_outlook_credentials();
  EXPECT_EQ(round_error(), "请先登录 Outlook 备忘录");
  // Rounds that are skipped, busy or signed out send no finished event.
  EXPECT_EQ(count_events(), 0u);
}

TEST_P(OutlookSync, RetryAfterOneIsWaitedAndElevenFailsTheRoundAtOnce) {
  graph.put_note("A", "a0");
  round_ok();
  const std::string cursor = text_of("SELECT delta FROM outlook_notes_state");
  for (int status : {429, 503}) {
    std::atomic<int> answered{0};
    graph.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
      // The counter is advanced for listing requests only. The first gets the busy answer and the
      // second passes, which gives the expected count of 2.
      if (!r.target.starts_with(listing()) || answered++ > 0) return std::nullopt;
      ScriptedResponse busy;
      busy.status = status;
      busy.headers = {{"Retry-After", "1"}};
      return busy;
    });
    round_ok();
    EXPECT_EQ(answered, 2) << status;
    answered = 0;
    // From here on every listing is refused with a wait of 11 seconds. A count of 1 shows that the
    // round gave up without a retry, and the 5 second limit shows that it did not wait.
    graph.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
      if (!r.target.starts_with(listing())) return std::nullopt;
      ++answered;
      ScriptedResponse busy;
      busy.status = status;
      busy.headers = {{"Retry-After", "11"}};
      return busy;
    });
    const auto started = std::chrono::steady_clock::now();
    const std::string text = "Microsoft 暂时不可用（HTTP " + std::to_string(status) + "），稍后重试";
    EXPECT_EQ(round_error(), text);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(answered, 1);
    EXPECT_EQ(text_of("SELECT last_error FROM outlook_notes_state"), text);
    // The failed round stores its error text but must not move the cursor.
    EXPECT_EQ(text_of("SELECT delta FROM outlook_notes_state"), cursor);
  }
}

// The account folder on a small tmpfs (root only; skipped where mounting is refused).
class TmpfsFolder {
 public:
  // The size text is handed to mount as tmpfs options. A refused mount is only remembered, so the
  // test can skip itself instead of failing.
  TmpfsFolder(const fs::path& where, const char* size) : where_(where) {
    fs::create_directories(where);
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, size) == 0;
  }
  ~TmpfsFolder() {
    // MNT_DETACH removes the mount from the tree even while something still uses it. This runs at
    // the end of the test body, before the fixture cleans up its temporary folder.
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST_P(OutlookSync, AFullDiskDuringADownloadChangesNothing) {
  // Mounted before the first round, because a mount over the folder would hide files already in
  // it.
  TmpfsFolder tmpfs(folder, "size=256k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "tmpfs cannot be mounted here";
  const std::string a = graph.put_note("A", "<p>a0</p>");
  round_ok();
  const std::string before = read(rel(file_of(a, "A")));
  const std::string links = text_of("SELECT baseline || remote_json FROM outlook_notes_links");
  const std::string cursor = text_of("SELECT delta FROM outlook_notes_state");
  {  // leave a few KiB free
    // Blocks of 4096 bytes are written until at most 8192 bytes are available, and each is flushed
    // so that the next space query counts it. The hidden name keeps the filler out of the synced
    // notes.
    std::ofstream filler(folder / ".filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (fs::space(folder).available > 8192 && filler.write(block.data(), block.size())) filler.flush();
  }
  // A body of 64 KiB cannot fit in the space left, so the download fails while writing.
  graph.put_note("A", "<p>" + std::string(64 * 1024, 'b') + "</p>", {}, a);
  const std::string error = round_error();
  EXPECT_TRUE(error.ends_with(" [storage_full]")) << error;
  EXPECT_EQ(read(rel(file_of(a, "A"))), before);
  // The link row must still describe the old version. If it already held the new one, the next
  // round would take the old file for a local edit.
  EXPECT_EQ(text_of("SELECT baseline || remote_json FROM outlook_notes_links"), links);
  EXPECT_EQ(text_of("SELECT delta FROM outlook_notes_state"), cursor);
  fs::remove(folder / ".filler");
  // With the space freed, the same remote change is listed again and the download completes.
  round_ok();
  EXPECT_EQ(read(rel(file_of(a, "A"))), "# A\n\n" + std::string(64 * 1024, 'b'));
}

TEST_P(OutlookSync, ARoundKilledMidwaySettlesOnTheNextRound) {
  const std::string a = graph.put_note("A", "a0");
  const std::string c = graph.put_note("C", "c0");
  round_ok();
  // The interrupted round has three tasks open: an edit to upload, a new note to create and a
  // remote edit to fetch.
  write(rel(file_of(a, "A")), "# A\n\nlocal edit");
  write(rel(folder / "new.md"), "# New\n\nmine");
  graph.put_note("C", "c-remote", {}, c);
  // The round, in a program of its own, dies as its update reaches the
  // service; the service still applies it once the round is gone.
  std::atomic<bool> patched{false};
  std::atomic<bool> gone{false};
  graph.set_fault([&](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // exchange() lets only the first PATCH be held. It waits up to 2000 x 5 ms = 10 seconds, or
    // until the child is gone, and is then answered normally.
    if (r.method != "PATCH" || patched.exchange(true)) return std::nullopt;
    for (int i = 0; i < 2000 && !gone; ++i) std::this_thread::sleep_for(5ms);
    return std::nullopt;
  });
  // The helper program is expected beside the running test binary.
  const fs::path child = fs::read_symlink("/proc/self/exe").parent_path() / "outlook_round_child";
  ASSERT_TRUE(fs::exists(child)) << "outlook_round_child is not built";
  // The child gets the database, the library, the scope, the credentials and both peers'
  // addresses, so it works on the same state as the test. It is killed once the held PATCH has
  // been seen.
  const auto status = kill_when({.argv = {child.string(), (base / "quillora.db").string(), (base / "data").string(),
                                          notes.string(), scope(), credential_dir().string(),
                                          (dir.path() / "ca.pem").string(), identity.base(), graph.graph_base()}},
                                [&] { return patched.load(); });
  // Releases the held PATCH, which the service now applies although its sender no longer exists.
  gone = true;
  // The signal shows that the child was really killed in the middle of its work and did not end by
  // itself.
  EXPECT_EQ(status.signal, SIGKILL) << "the round ended before its update was sent";
  ASSERT_TRUE(patched);
  graph.set_fault({});
  round_ok();
  round_ok();
  // Every version is somewhere: the local edit on the service (and locally or
  // in a conflict copy), the new note created once, the remote edit down.
  EXPECT_EQ(graph.note(a)->at("body").at("content"), "<html><body><pre>local edit</pre></body></html>");
  const auto copies = conflict_texts();
  EXPECT_TRUE(read(rel(file_of(a, "A"))) == "# A\n\nlocal edit" ||
              std::find(copies.begin(), copies.end(), "# A\n\nlocal edit") != copies.end());
  // Exactly one note may carry this subject, whether or not the child had already created it when
  // it was killed.
  std::size_t created = 0;
  for (const Json& n : graph.notes()) created += n["subject"] == "New";
  EXPECT_EQ(created, 1u);
  EXPECT_EQ(read(rel(folder / "new.md")), "# New\n\nmine");
  EXPECT_EQ(read(rel(file_of(c, "C"))), "# C\n\nc-remote");
}

TEST_P(OutlookSync, MailChannelSkipsOtherClassesAndPushesOnlyFromManualWritingRounds) {
  if (!mail()) GTEST_SKIP() << "mail channel only";
  // This message shares the folder with the sticky notes but has another class, so it must not
  // become a file.
  graph.put_message("Meeting", "<p>not a sticky note</p>", "IPM.Note");
  const std::string a = graph.put_note("A", "a0");
  round_ok();
  EXPECT_EQ(synced().size(), 1u);
  write(rel(file_of(a, "A")), "# A\n\nlocal edit");
  write(rel(folder / "new.md"), "# New\n\nmine");
  graph.clear_log();
  // The first pair is a manual round without permission to write, the second an automatic round
  // with it. Neither may push, since the mail channel needs both conditions.
  for (const Json& flags : {Json{{"automatic", false}, {"allowWrites", false}}, Json{{"automatic", true}, {"allowWrites", true}}}) {
    {
      std::lock_guard lock(app.db->writer->mutex);
      // An automatic round does nothing while the scope is off, and then the check for GET
      // requests would prove nothing.
      ASSERT_TRUE(on::set_outlook_enabled(*app.db->writer->connection, scope(), true));
    }
    auto reply = call("outlook_notes_sync", flags);
    ASSERT_TRUE(std::holds_alternative<Json>(reply)) << std::get<std::string>(reply);
  }
  for (const auto& line : graph.log()) EXPECT_TRUE(line.starts_with("GET ")) << line;
  EXPECT_EQ(graph.note(a)->at("body").at("content"), "a0");
  round_ok();
  EXPECT_EQ(graph.note(a)->at("body").at("content"), "<html><body><pre>local edit</pre></body></html>");
  // The ordinary message, A and the new note: the peer counts all three, although only two of them
  // are synced.
  EXPECT_EQ(graph.notes().size(), 3u);
}

// Each test runs once per channel, and the returned text becomes part of its name, as in
// Channels/OutlookSync.DeletionsOnEitherSide/Mail.
INSTANTIATE_TEST_SUITE_P(Channels, OutlookSync, ::testing::Values(Channel::Notes, Channel::Mail),
                         [](const auto& info) { return info.param == Channel::Notes ? "Notes" : "Mail"; });

}  // namespace
}  // namespace quillora::testing
