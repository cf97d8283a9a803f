/*
 * Drives the conversion of Outlook notes into Markdown files, and the rows that tie the two
 * together, against a real folder and database. One shared context carries the scope, the folders,
 * the database state and the path policy. A download renders the note, passes an overwrite guard,
 * leaves the file, its images and a kept copy on disk, and stores a link whose baseline is the
 * hash of the written text. The guard takes such a hash as what the disk should still hold, so the
 * tests get their hashes from parse_local_note.
 */
#include <gtest/gtest.h>

#include <map>

#include "access/path_policy.h"
#include "core/base64.h"
#include "core/hash.h"
#include "db/database.h"
#include "support/library_fixture.h"
#include "sync/outlook_notes/links.h"
#include "sync/outlook_notes/note_files.h"

namespace quillora::sync::outlook_notes {

using cloud_office::Body;
using cloud_office::OutlookNote;
using cloud_office::write_outlook_note;

namespace {

namespace fs = std::filesystem;

// The constructor's order matters: the policy must trust the root before a guarded write, and the
// tables must exist before a link is stored. The context holds plain pointers to policy and state,
// which are declared ahead of it and therefore outlive it.
class OutlookNoteWrites : public quillora::testing::LibraryFixture {
 protected:
  OutlookNoteWrites() : policy(dir().path() / "data") {
    policy.set_trusted_root(root());
    state.writer = std::make_shared<db::ConnectionCell>(db::open(db_path()));
    EXPECT_TRUE(ensure_outlook_schema(*state.writer->connection));
    context.scope = "acct:scope";
    context.account_folder = outlook_local_folder(root(), "acct", "me@example.com");
    context.notes_root = root();
    context.db = &state;
    context.policy = &policy;
    fs::create_directories(context.account_folder);
  }

  // The etag is stored as an extra property. Passing another etag with the same id stands for a
  // new version of the same note.
  OutlookNote remote(std::string id, std::string html, std::string etag = "W/\"1\"") {
    OutlookNote n;
    n.id = std::move(id);
    n.subject = "Title";
    n.body = Body{"html", std::move(html)};
    n.changeKey = "ck";
    n.extra["@odata.etag"] = etag;
    return n;
  }
  // The content id keeps its angle brackets while note bodies refer to the image without them, so
  // "<img1>" has to match "cid:img1".
  static Json image(std::string bytes, std::string type = "image/png", std::string cid = "<img1>") {
    return Json{{"contentBytes", base64::encode(bytes)}, {"contentType", type}, {"contentId", cid}};
  }
  // directory_iterator throws when .originals does not exist, so call this after a download has
  // created it. Entries that are not regular files add 0.
  std::size_t originals() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(context.account_folder / ".originals")) n += e.is_regular_file();
    return n;
  }

  path_policy::PathPolicy policy;
  db::DbState state;
  OutlookRoundContext context;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
};

TEST_F(OutlookNoteWrites, DownloadWritesImagesNoteKeptVersionAndLink) {
  // Three spellings of the same reference: "cid:" and "CID:" are replaced by the image's link, but
  // the mixed-case "Cid:" stays in the text as it was.
  OutlookNote note = remote("r1", "<p>see <img src='cid:img1'> and CID:img1, Cid:img1</p>");
  note.hasAttachments = true;
  // The second attachment has the same bytes under another id. Images are named by the SHA-256 of
  // their bytes, so both map to one file, and the text gains no extra link for the second.
  note.attachments = {image(png), image(png, "image/png", "other")};
  const auto written = write_downloaded_note(context, note, std::nullopt, std::nullopt);
  ASSERT_TRUE(written) << written.error();

  const fs::path file = context.account_folder / downloaded_note_name("Title", "r1");
  const std::string text = read(fs::relative(file, root()).string());
  const std::string image_name = hash::sha256_hex(png) + ".png";
  // The folder name between "assets/" and "/outlook/" is cut out of the written text, so the test
  // need not know how it is formed. If "assets/" were absent, substr would throw instead of
  // comparing garbage.
  const auto resources = text.substr(text.find("assets/"), text.find("/outlook/") - text.find("assets/"));
  const std::string link = resources + "/outlook/" + image_name;
  EXPECT_EQ(text, "# Title\n\nsee ![](<" + link + ">) and " + link + ", Cid:img1");
  EXPECT_TRUE(fs::exists(file.parent_path() / link));
  EXPECT_EQ(originals(), 1u);

  auto links = load_links_locked(context);
  ASSERT_TRUE(links && links->size() == 1);
  EXPECT_EQ((*links)[0].remote_id, "r1");
  // The baseline is the hash of the text now on disk, so an untouched file compares equal to its
  // link.
  EXPECT_EQ((*links)[0].baseline, parse_local_note(file, text).content_hash);

  // The same version again keeps its kept copy; a new version adds one.
  const LocalNote local = parse_local_note(file, text);
  ASSERT_TRUE(write_downloaded_note(context, note, (*links)[0], local));
  EXPECT_EQ(originals(), 1u);
  OutlookNote changed = remote("r1", "new text", "W/\"2\"");
  // `local` still describes the disk here because the repeated download above left the same text
  // behind. Had the text changed, the guard would refuse this write.
  ASSERT_TRUE(write_downloaded_note(context, changed, (*links)[0], local));
  EXPECT_EQ(originals(), 2u);
  EXPECT_EQ(read(fs::relative(file, root()).string()), "# Title\n\nnew text");
}

TEST_F(OutlookNoteWrites, GuardsRefuseToOverwriteUnseenChanges) {
  const OutlookNote note = remote("r2", "body");
  const fs::path file = context.account_folder / downloaded_note_name("Title", "r2");
  write(fs::relative(file, root()).string(), "someone else's text");
  // With neither a link nor a local note passed in, a file already at the target counts as unseen
  // work unless its text equals what would be written.
  auto taken = write_downloaded_note(context, note, std::nullopt, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "本地备忘录刚刚被修改，已停止覆盖，请再次同步");
  EXPECT_EQ(read(fs::relative(file, root()).string()), "someone else's text");

  // A file holding exactly the rendered text is adopted.
  write(fs::relative(file, root()).string(), "# Title\n\nbody");
  EXPECT_TRUE(write_downloaded_note(context, note, std::nullopt, std::nullopt));

  // This hash belongs to a text the file does not hold: the disk has "body", the caller claims
  // "older". The guard must refuse rather than replace an edit the caller never read.
  const LocalNote stale = parse_local_note(file, "# Title\n\nolder");
  auto changed = guard_note_overwrite(context, file, "x", stale.content_hash);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "本地备忘录刚刚被修改，已停止覆盖，请再次同步");
  // The expectation decides the message: ExpectNothing fails on a path that is taken, and a hash
  // fails on a file that is gone. A path with ".." is turned down even though the caller expects
  // nothing there.
  EXPECT_EQ(guard_note_overwrite(context, file, "x", ExpectNothing{}).error(), "备忘录目标路径已存在，已停止覆盖");
  EXPECT_EQ(guard_note_overwrite(context, context.account_folder / "gone.md", "x", stale.content_hash).error(),
            "本地备忘录在同步过程中发生变化，请重试");
  EXPECT_EQ(guard_note_overwrite(context, root() / ".." / "out.md", "x", ExpectNothing{}).error(),
            "路径不能包含上级目录");

  // A switched root stops every write; switching back passes.
  fs::create_directories(dir().path() / "other");
  // The context still names the first root, so the policy and the context now disagree. The guard
  // reports this ahead of its target check: `file` exists, yet the text is about the switched root
  // and not about the taken path.
  policy.set_trusted_root(fs::canonical(dir().path() / "other"));
  EXPECT_EQ(ensure_library_unchanged(context).error(), "同步期间笔记目录已切换，已停止本次同步");
  EXPECT_EQ(guard_note_overwrite(context, file, "x", ExpectNothing{}).error(), "同步期间笔记目录已切换，已停止本次同步");
  policy.set_trusted_root(root());
  EXPECT_TRUE(ensure_library_unchanged(context));
}

TEST_F(OutlookNoteWrites, RemoteNotesThatCannotBeWrittenTable) {
  const fs::path p = context.account_folder / "n.md";
  // A missing body is an error, while the empty body of the other notes is accepted and lets them
  // reach the attachment checks.
  OutlookNote no_body = remote("r", "");
  no_body.body.reset();
  // The note claims attachments but carries none. Writing it anyway would lose the images without
  // a trace, so rendering fails.
  OutlookNote announced = remote("r", "");
  announced.hasAttachments = true;
  const auto with = [&](Json attachment) {
    OutlookNote n = remote("r", "");
    n.attachments = {std::move(attachment)};
    return n;
  };
  // Near misses, one rule each: "a b" has a space that base64 does not allow, the type check is
  // case-sensitive so "IMAGE/PNG" is refused, and 3,145,729 bytes is 3 * 1024 * 1024 plus one.
  const struct {
    OutlookNote note;
    const char* text;
  } cases[] = {
      {no_body, "Microsoft 备忘录没有完整正文，已停止同步"},
      {announced, "Microsoft 未返回备忘录附件，已停止同步以免丢失图片"},
      {with(Json{{"contentType", "image/png"}}), "Microsoft 未返回附件原始数据"},
      {with(Json{{"contentBytes", "a b"}, {"contentType", "image/png"}}), "Microsoft 附件数据无效"},
      {with(image(png, "IMAGE/PNG")), "备忘录包含不受支持的附件类型，未确认同步完成"},
      {with(image(std::string(3'145'729, 'x'))), "备忘录图片超过 Microsoft 单附件 3 MB 限制"},
  };
  for (const auto& c : cases) {
    auto r = render_remote_note(policy, c.note, p);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  // Exactly 3 MiB passes; two attachments with the same bytes give one link; a
  // shown image gets no second link; the subject's line breaks become spaces.
  OutlookNote ok = with(image(std::string(3'145'728, 'x')));
  ok.attachments.push_back(image(std::string(3'145'728, 'x'), "image/png", "dup"));
  ok.subject = "a\r\nb";
  auto r = render_remote_note(policy, ok, p);
  ASSERT_TRUE(r) << r.error();
  // "\r" and "\n" each become one space, hence two spaces in "a  b". The four line breaks are two
  // after the title and two before the appended image, with the empty body between them.
  EXPECT_TRUE(r->starts_with("# a  b\n\n\n\n![](<assets/"));
  // Each rendered image starts with "!", so counting that character counts the images shown.
  EXPECT_EQ(std::count(r->begin(), r->end(), '!'), 1);
  OutlookNote shown = with(image(png, "image/png", "x"));
  shown.body = Body{"text", "![](cid:x)"};
  r = render_remote_note(policy, shown, p);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::count(r->begin(), r->end(), '!'), 1) << *r;
}

// Just a.md and Assets/s.md qualify. The extension and the reserved folder name are matched by
// case, so Note.MD is skipped while "Assets" is walked; dot folders, "assets" and symbolic links
// are left out.
TEST_F(OutlookNoteWrites, WalkLinksUnknownMarkdownFilesOnce) {
  const std::string folder = fs::relative(context.account_folder, root()).string();
  write(folder + "/a.md", "# A");
  write(folder + "/Note.MD", "x");
  write(folder + "/.originals/o.md", "x");
  write(folder + "/assets/r.md", "x");
  write(folder + "/Assets/s.md", "# S");
  write(folder + "/.hidden/h.md", "x");
  fs::create_symlink(context.account_folder / "a.md", context.account_folder / "link.md");
  auto first = walk_local_notes(context);
  ASSERT_TRUE(first) << first.error();
  std::set<std::string> names;
  for (const auto& l : *first) {
    names.insert(fs::path(l.path).filename().string());
    // An empty baseline and no remote id mark a file that has never been synced.
    EXPECT_EQ(l.baseline, "");
    EXPECT_FALSE(l.remote_id);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.md", "s.md"}));
  // The walk also gives both files a row in notes. The second walk finds them linked already and
  // returns nothing.
  EXPECT_EQ(int_of("SELECT COUNT(*) FROM notes"), 2);
  auto second = walk_local_notes(context);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

// bare(i) gives a row without its remote note, and at(i) gives the same row with it. Both must use
// one index order, which the loop checks by local id and baseline.
TEST_F(OutlookNoteWrites, LinkSnapshotGivesBackEachRemoteCopyAsLoaded) {
  db::Connection& c = *state.writer->connection;
  OutlookNote with_image = remote("r1", "<p>one</p>");
  with_image.attachments = {image(png)};
  ASSERT_TRUE(upsert_note_link(c, context.scope, {"l1", "a.md", "h1", "r1", with_image}));
  ASSERT_TRUE(upsert_note_link(c, context.scope, {"l2", "b.md", "", std::nullopt, std::nullopt}));
  ASSERT_TRUE(upsert_note_link(c, context.scope, {"l3", "c.md", "h3", "r3", remote("r3", "<p>three</p>")}));
  auto snapshot = load_link_snapshot_locked(context);
  ASSERT_TRUE(snapshot) << snapshot.error();
  ASSERT_EQ(snapshot->size(), 3u);

  // Rows written after the load do not show.
  ASSERT_TRUE(upsert_note_link(c, context.scope, {"l1", "a.md", "h9", "r1", remote("r1", "<p>later</p>")}));
  std::map<std::string, std::string> remotes;
  for (std::size_t i = 0; i < snapshot->size(); ++i) {
    EXPECT_FALSE(snapshot->bare(i).remote);
    auto link = snapshot->at(i);
    ASSERT_TRUE(link) << link.error();
    EXPECT_EQ(link->local_id, snapshot->bare(i).local_id);
    EXPECT_EQ(link->baseline, snapshot->bare(i).baseline);
    // Notes are compared in their written form, which covers the attachment too. "none" keeps a
    // row without a remote note apart from one that was never visited.
    remotes[link->local_id] = link->remote ? write_outlook_note(*link->remote) : "none";
  }
  EXPECT_EQ(remotes["l1"], write_outlook_note(with_image));
  EXPECT_EQ(remotes["l2"], "none");
  EXPECT_EQ(remotes["l3"], write_outlook_note(remote("r3", "<p>three</p>")));

  // One stored copy that does not read fails the whole load.
  c.execute_batch("UPDATE outlook_notes_links SET remote_json='{' WHERE local_id='l3'");
  // The damaged row is found by the load itself, so a caller never gets a snapshot whose at()
  // would fail halfway through a round.
  auto corrupt = load_link_snapshot_locked(context);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error(), kLinksCorrupt);
}

}  // namespace
}  // namespace quillora::sync::outlook_notes
