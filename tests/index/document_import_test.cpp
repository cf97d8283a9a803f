// Document sources, the request registry and its sweep, and the commit of a
// converted preview into a note (conversions stored directly, no converter).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "access/grants.h"
#include "access/path_policy.h"
#include "core/hash.h"
#include "core/uuid.h"
#include "index/converted_note.h"
#include "index/document_import.h"
#include "library/trash_resources.h"
#include "support/document_fixtures.h"
#include "support/document_import_fixture.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
namespace di = document_import;
using ::testing::HasSubstr;
using ::testing::Not;

// Directory iteration has no fixed order, so the names are sorted before tests compare them with
// literal lists. The error_code overload turns a folder that cannot be opened into an empty list
// instead of an exception, so an empty result does not prove that the folder exists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DocumentSources, FormatsByExtensionInAnyCase) {
  EXPECT_EQ(di::check_format("/a/b.DOCX"), "docx");
  EXPECT_EQ(di::check_format("/a/b.PpTx"), "pptx");
  EXPECT_EQ(di::check_format("/a/b.xlsx"), "xlsx");
  EXPECT_EQ(di::check_format("/a/b.pdf"), "pdf");
  // Only the last extension counts: "/a/b.docx.zip" is judged as a zip, and the file name ".docx"
  // is a dot name without any extension for std::filesystem.
  for (const char* refused : {"/a/b.doc", "/a/b.docx.zip", "/a/noext", "/a/.docx"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(thrown_text([&] { (void)di::check_format(refused); }), std::string(di::kUnsupportedFormat));
  }
}

TEST(DocumentSources, PreparationChecksSizeAndLeavesOneFolderWithTheCopy) {
  TempDir dir;
  const fs::path work = dir / "work";
  write_file(dir / "empty.docx", "");
  fs::create_directories(dir / "folder.docx");
  // One byte over the limit is refused here, while limit.pdf below has exactly kMaxDocumentBytes
  // and is accepted, so the limit itself is inclusive.
  write_file(dir / "big.pdf", std::string(di::kMaxDocumentBytes + 1, 'b'));
  for (const char* name : {"empty.docx", "folder.docx", "big.pdf"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(thrown_text([&] { (void)di::prepare_source(dir.path(), work, dir / name); }),
              std::string(di::kEmptyOrTooLarge));
  }
  // A missing file surfaces the system's own error text. It must not be folded into the size
  // message, which a folder with a document's name does get.
  EXPECT_EQ(thrown_text([&] { (void)di::prepare_source(dir.path(), work, dir / "missing.docx"); }),
            "No such file or directory (os error 2)");
  // None of the four refusals may leave a request folder behind. This also passes when the work
  // folder was never created, because names_in then returns an empty list.
  EXPECT_TRUE(names_in(work).empty());

  write_file(dir / "limit.pdf", std::string(di::kMaxDocumentBytes, 'b'));
  auto big = di::prepare_source(dir.path(), work, dir / "limit.pdf");
  EXPECT_EQ(big->source_sha256, hash::sha256_hex(std::string(di::kMaxDocumentBytes, 'b')));
  // Dropping the last reference to the request removes its working folder. Without this reset the
  // check further down would find two folders instead of one.
  big.reset();

  write_file(dir / "年度报告.Final.DOCX", "document");
  // The name mixes non-ASCII text, an inner dot and an upper-case extension. The source name keeps
  // all of it, while the format is lower-cased and the copy gets the plain name source.docx.
  auto request = di::prepare_source(dir.path(), work, dir / "年度报告.Final.DOCX");
  EXPECT_EQ(request->source_name, "年度报告.Final.DOCX");
  EXPECT_EQ(request->format, "docx");
  EXPECT_EQ(request->library_root, fs::path(dir.path()));
  const auto folders = names_in(work);
  ASSERT_EQ(folders.size(), 1u);
  // The folder name has to parse as a UUID because that is how the sweep recognises leftovers of
  // earlier runs.
  EXPECT_TRUE(uuid::parse(folders[0]));
  EXPECT_EQ(names_in(work / folders[0]), std::vector<std::string>{"source.docx"});
  EXPECT_EQ(read_bytes(request->source_copy()), "document");
  // The source is copied, not moved, so the user's file stays in place with its content.
  EXPECT_EQ(read_bytes(dir / "年度报告.Final.DOCX"), "document");
}

TEST(DocumentPreviews, ProposedTitles) {
  // Only the last extension is removed. A name that would have no stem left, such as ".docx", is
  // kept whole, and so are "..", a name without an extension and the empty name.
  EXPECT_EQ(di::title_from_source_name("annual.report.docx"), "annual.report");
  EXPECT_EQ(di::title_from_source_name(".docx"), ".docx");
  EXPECT_EQ(di::title_from_source_name("noext"), "noext");
  EXPECT_EQ(di::title_from_source_name(".."), "..");
  EXPECT_EQ(di::title_from_source_name(""), "");
}

// Fixture for the request registry with a clock under test control. Tests move time by changing
// `now`, so the 1200-second rules run without waiting.
class Registry : public ::testing::Test {
 protected:
  // The lambda captures `this` and reads `now` at each call, so a later `now +=` is seen by the
  // registry at once. Copying the value here would freeze the clock.
  Registry() { state.settings.clock = [this] { return now; }; }

  // Builds a request from the same small document each time. prepare_source receives no state and
  // so cannot use the fixture's clock, which is why `created` is overwritten with `now`; request
  // ages are then measured on one time line.
  di::SharedRequest request() {
    write_file(dir / "d.docx", "doc");
    auto r = di::prepare_source(dir.path(), dir / "work", dir / "d.docx");
    r->created = now;
    return r;
  }
  // Registers under `id` and returns the error text, or "<no error>" on success. Without a request
  // it makes a fresh one, so a refusal in a test comes from the id or the limit and not from a
  // reused request.
  std::string reg(const std::string& id, di::SharedRequest r = nullptr) {
    if (!r) r = request();
    return thrown_text([&] { di::register_preview(state, id, r); });
  }

  TempDir dir;
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  di::DocumentImportState state;
};

TEST_F(Registry, IdsLimitsAndMarkers) {
  EXPECT_EQ(reg("not-a-uuid"), std::string(di::kBadRequestId));
  std::vector<std::string> ids;
  // Eight open requests fit and the ninth is refused, which fixes the limit from both sides.
  for (int i = 0; i < 8; ++i) {
    ids.push_back(uuid::new_v4());
    EXPECT_EQ(reg(ids.back()), "<no error>");
  }
  const std::string ninth = uuid::new_v4();
  EXPECT_EQ(reg(ninth), std::string(di::kTooManyConversions));
  // The registry is full here, yet a known id is reported as a duplicate and not as one conversion
  // too many, so the id is checked before the limit.
  EXPECT_EQ(reg(ids[0]), std::string(di::kCancelledOrDuplicate));
  // Cancelling frees the slot, which the ninth id then takes, but the cancelled id stays blocked
  // and cannot be registered again.
  di::cancel_request(state, ids[0]);
  EXPECT_EQ(reg(ninth), "<no error>");
  EXPECT_EQ(reg(ids[0]), std::string(di::kCancelledOrDuplicate));

  // Another text of the same UUID is another key.
  std::string upper = ids[1];
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The registry is full again, so one slot is freed first. Otherwise the limit would refuse the
  // call below and the test would say nothing about how keys are compared.
  di::cancel_request(state, ids[2]);
  EXPECT_EQ(reg("{" + upper + "}"), "<no error>");

  // A never-used id is blocked by its cancellation for 1200 s.
  const std::string fresh = uuid::new_v4();
  di::cancel_request(state, fresh);
  // Empties the slots of the first ids, so the limit cannot be the reason for the refusals that
  // follow. Ids that were already cancelled may be cancelled again.
  for (const auto& id : ids) di::cancel_request(state, id);
  EXPECT_EQ(reg(fresh), std::string(di::kCancelledOrDuplicate));
  // The marker still holds at 1199.9 s and is gone at exactly 1200 s. The refused attempt in
  // between must not renew it, or the last registration would fail.
  now += std::chrono::milliseconds(1199'900);
  EXPECT_EQ(reg(fresh), std::string(di::kCancelledOrDuplicate));
  now += std::chrono::milliseconds(100);
  EXPECT_EQ(reg(fresh), "<no error>");
}

TEST_F(Registry, ExpiredRequestsArePurgedAndCancelled) {
  const std::string old_id = uuid::new_v4();
  auto old_request = request();
  // The request is already exactly 1200 s old when it is registered. Registration accepts it, and
  // its age only counts at the next take or registration.
  old_request->created = now - std::chrono::seconds(1200);
  ASSERT_EQ(reg(old_id, old_request), "<no error>");
  EXPECT_FALSE(old_request->cancelled.load());
  // With a conversion stored, the refusal below cannot mean that the conversion is still missing;
  // only the age is left as a reason.
  old_request->store_conversion(di::Conversion{});
  EXPECT_EQ(thrown_text([&] { (void)di::take_preview(state, old_id); }), std::string(di::kPreviewExpired));
  EXPECT_EQ(reg(uuid::new_v4()), "<no error>");
  // Registering another id purges the expired entry and raises the flag on the shared request, so
  // code that still holds a pointer to it can see that it was dropped.
  EXPECT_TRUE(old_request->cancelled.load());
  EXPECT_EQ(thrown_text([&] { (void)di::take_preview(state, old_id); }), std::string(di::kPreviewGone));
}

TEST_F(Registry, TakePreviewWaitsForTheConversionAndIsSingleUse) {
  const std::string id = uuid::new_v4();
  auto r = request();
  ASSERT_EQ(reg(id, r), "<no error>");
  // Asking too early must not use up the entry, since the same id is taken successfully once the
  // conversion is stored.
  EXPECT_EQ(thrown_text([&] { (void)di::take_preview(state, id); }), std::string(di::kNotConvertedYet));
  r->store_conversion(di::Conversion{});
  // The caller gets the very object that was registered, not a copy. The entry leaves the registry
  // with it, so a second take finds nothing.
  EXPECT_EQ(di::take_preview(state, id), r);
  EXPECT_EQ(thrown_text([&] { (void)di::take_preview(state, id); }), std::string(di::kPreviewGone));
}

TEST_F(Registry, MarkerRoomIsBounded) {
  // Cancelling an id that was never registered leaves a marker in the registry. The loop uses up
  // all the room there is for them.
  for (std::size_t i = 0; i < di::kMarkerRoom; ++i) di::cancel_request(state, uuid::new_v4());
  const std::string id = uuid::new_v4();
  di::cancel_request(state, id);  // no room: no marker
  EXPECT_EQ(state.registry.size(), di::kMarkerRoom);
  // Without a marker the earlier cancellation is forgotten and the id can be registered. Markers
  // also take no conversion slot, so a registry full of them still accepts a request.
  EXPECT_EQ(reg(id), "<no error>");
}

TEST_F(Registry, SweepRemovesOnlyUuidFoldersOncePerProcess) {
  const fs::path work = dir / "sweep";
  const std::string stale = uuid::new_v4();
  fs::create_directories(work / stale / "images");
  fs::create_directories(work / "keep-me");
  // A matching name is not enough for removal: the entry must also be a real folder, so this file
  // stays.
  write_file(work / uuid::new_v4(), "a file named like a UUID");
  fs::create_directories(dir / "outside");
  const std::string link = uuid::new_v4();
  // The link has a UUID name and points to a folder outside the work folder. The sweep must
  // neither remove it nor follow it.
  fs::create_directory_symlink(dir / "outside", work / link);
  di::sweep_work_folder(state, work);
  EXPECT_FALSE(fs::exists(work / stale));
  EXPECT_TRUE(fs::exists(work / "keep-me"));
  EXPECT_TRUE(fs::is_symlink(work / link));
  // What remains is keep-me, the file and the link.
  EXPECT_EQ(names_in(work).size(), 3u);
  // The state remembers that it has swept. prepare_source creates folders with UUID names too, so
  // a second sweep could delete the folder of a request in use; this new one therefore survives as
  // the fourth entry.
  fs::create_directories(work / uuid::new_v4());
  di::sweep_work_folder(state, work);
  EXPECT_EQ(names_in(work).size(), 4u);
}

TEST(ImportFolder, SegmentRules) {
  TempDir dir;
  const fs::path root = path_policy::canonicalize(dir.path());
  const std::string bad(di::kBadFolderName);
  struct Case {
    std::string text;
    std::string expected;  // "" for accepted
  };
  // Spaces are trimmed at the ends of the whole text only, so "a " passes but "b /c" fails on the
  // space inside a segment. Reserved names are refused in any case and also with an extension, as
  // "Assets.old" shows, while COM10 is not a device name. Text that is blank or longer than 240
  // gets the message for a required folder.
  const std::vector<Case> cases{
      {"/a", bad},          {"a/", bad},         {"a//b", bad},       {".hidden", bad},
      {"a.", bad},          {"a ", "" /* the whole text is trimmed */}, {"b /c", bad},
      {"assets", bad},      {"Assets.old", bad}, {"con", bad},        {"LPT3", bad},
      {"COM10", ""},        {"a:b", bad},        {"a\\b\\c", ""},     {"  ", std::string(di::kFolderRequired)},
      {std::string(240, 'x'), ""},               {std::string(241, 'x'), std::string(di::kFolderRequired)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string out = thrown_text([&] { (void)di::validate_import_folder(root, c.text); });
    EXPECT_EQ(out, c.expected.empty() ? "<no error>" : c.expected);
  }
  // Validation also creates the folders, and a backslash separates segments just like a slash, so
  // "a\b\c" became three nested folders.
  EXPECT_TRUE(fs::is_directory(root / "a" / "b" / "c"));
  write_file(root / "file", "x");
  // An existing plain file cannot serve as a folder and is refused with the same message as a path
  // that leaves the library.
  EXPECT_EQ(thrown_text([&] { (void)di::validate_import_folder(root, "file"); }), std::string(di::kFolderOutside));
  TempDir elsewhere;
  fs::create_directory_symlink(elsewhere.path(), root / "jump");
  EXPECT_EQ(thrown_text([&] { (void)di::validate_import_folder(root, "jump/sub"); }),
            std::string(di::kFolderOutside));
  // The link has to be noticed before anything is created, otherwise the sub folder would already
  // exist outside the library when the call fails.
  EXPECT_FALSE(fs::exists(elsewhere / "sub"));
}

TEST(ConvertedNote, ForbiddenCharactersAndRawHtml) {
  // Control characters count as forbidden too. U+0085 takes two bytes in UTF-8 but is replaced as
  // one character, hence a single underscore between k and l.
  EXPECT_EQ(di::replace_forbidden_chars("a/b\\c:d*e?f\"g<h>i|j\x01k\u0085l"), "a_b_c_d_e_f_g_h_i_j_k_l");
  const std::string md =
      "<script>alert(1)</script>\n<img src=x onerror=alert(1)>\n"
      "<img src=\"quillora-document-asset/image-1.png\" alt=\"Logo\">\n"
      "<img src=\"quillora-document-asset/image-1.png\" onload=\"x()\">\n"
      "[link](<https://example.com>) 1 < 2 <!-- c --> </div>";
  const std::string out = di::neutralize_raw_html(md);
  // Escaping only the opening "<" is enough to stop a tag from being one, so ">" stays. An img
  // passes when its source is a document asset and its attributes are harmless; the same tag with
  // onload is escaped. Link targets in angle brackets and the comparison "1 < 2" are not tags and
  // stay as written.
  EXPECT_EQ(out,
            "&lt;script>alert(1)&lt;/script>\n&lt;img src=x onerror=alert(1)>\n"
            "<img src=\"quillora-document-asset/image-1.png\" alt=\"Logo\">\n"
            "&lt;img src=\"quillora-document-asset/image-1.png\" onload=\"x()\">\n"
            "[link](<https://example.com>) 1 < 2 &lt;!-- c --> &lt;/div>");
}

// Fixture for committing previews: it registers finished conversions without running a converter,
// so each test controls the Markdown and the images.
class Commit : public DocumentImportFixture {
 protected:
  // A registered request for `file` (made under docs/) with a stored conversion.
  std::string converted(const std::string& file, const std::string& markdown,
                        const std::vector<std::pair<std::string, std::string>>& images = {}) {
    fs::create_directories(dir_ / "docs");
    // The content contains the file name, so a test can work out the expected bytes and hash from
    // the name alone.
    write_file(dir_ / "docs" / file, "original bytes of " + file);
    auto request = di::prepare_source(root_, work_root, dir_ / "docs" / file);
    di::Conversion c{"0.1.8", 1, std::nullopt, {}, markdown, {}};
    fs::create_directories(request->working_folder / "images");
    for (const auto& [name, bytes] : images) {
      write_file(request->working_folder / "images" / name, bytes);
      // Hash and size are recorded as they are at conversion time. The commit compares the image
      // files with them, which is what the changed-image case relies on.
      c.assets.push_back({name, hash::sha256_hex(bytes), bytes.size()});
    }
    // The conversion is stored before the id is registered, so the preview is ready as soon as it
    // can be found. Without it the commit would be told to wait.
    request->store_conversion(c);
    const std::string id = uuid::new_v4();
    di::register_preview(*app.document_imports, id, request);
    return id;
  }
  // Only builds the arguments; the caller passes them to the command. A null folder is left out
  // entirely, which selects the default import folder.
  Json commit(const std::string& id, const std::string& title, Json folder = nullptr) {
    Json args{{"id", id}, {"title", title}};
    if (!folder.is_null()) args["folder"] = folder;
    return args;
  }
};

TEST_F(Commit, NoteGetsImagesTheOriginalAndItsImportRecord) {
  // The name holds &, quotes and angle brackets, so it shows whether the attachment block escapes
  // it for an HTML attribute. The metadata must keep it unescaped.
  const std::string id = converted("Q&A \"<1>\".docx",
                                   "# Q\n![Logo](quillora-document-asset/image-1.png)\n"
                                   "<img src=\"quillora-document-asset/image-1.png\">\n<script>x</script>\n",
                                   {{"image-1.png", "png bytes"}});
  const Json item = ok("commit_document_import", commit(id, "季度 报告"));
  const fs::path note = root_ / "文档导入" / "季度 报告.md";
  EXPECT_EQ(item["file_path"], note.string());
  EXPECT_EQ(item["title"], "季度 报告");
  EXPECT_EQ(item["is_pinned"], false);
  EXPECT_EQ(item["note_order"], 0);
  const auto dir = trash_resources::note_resource_dir(note);
  ASSERT_TRUE(dir);
  const std::string r = dir->rel;
  EXPECT_EQ(read_bytes(dir->dir / "original.docx"), "original bytes of Q&A \"<1>\".docx");
  EXPECT_EQ(read_bytes(dir->dir / "image-1.png"), "png bytes");
  // The asset prefix is replaced by the note's resource folder in both image forms; the Markdown
  // target is wrapped in angle brackets and the HTML source is not. The script tag is escaped, and
  // the block for the original document follows after a rule.
  EXPECT_EQ(read_bytes(note),
            "# Q\n![Logo](<" + r + "/image-1.png>)\n<img src=\"" + r + "/image-1.png\">\n&lt;script>x&lt;/script>\n"
            "\n\n---\n\n<div data-quillora-attachment=\"true\" data-src=\"" + r +
                "/original.docx\" data-name=\"Q&amp;A &quot;&lt;1&gt;&quot;.docx\" data-kind=\"file\" "
                "data-ext=\"docx\"></div>\n");
  const Json meta = Json::parse(conn().sqlite().execAndGet("SELECT metadata FROM notes").getString());
  const Json& record = meta["document_import"];
  EXPECT_EQ(record["engine"], "markitdown");
  EXPECT_EQ(record["engineVersion"], "0.1.8");
  EXPECT_EQ(record["format"], "docx");
  EXPECT_EQ(record["sourceName"], "Q&A \"<1>\".docx");
  EXPECT_EQ(record["sourceSha256"], hash::sha256_hex("original bytes of Q&A \"<1>\".docx"));
  EXPECT_THAT(record["importedAt"].get<std::string>(), HasSubstr("+00:00"));
  EXPECT_TRUE(meta.contains("headings"));  // knowledge metadata kept beside it
  // The request went with the commit.
  EXPECT_TRUE(names_in(work_root).empty());
  // The id was used up by the successful commit, so a second commit cannot create another note
  // from it.
  EXPECT_EQ(err("commit_document_import", commit(id, "again")), std::string(di::kPreviewGone));
}

TEST_F(Commit, NamesFoldersAndCandidates) {
  ok("commit_document_import", commit(converted("a.pdf", "one"), "Plan", "项目/2024"));
  ok("commit_document_import", commit(converted("b.pdf", "two"), "Plan", "项目/2024"));
  // The backslash form names the same folder as the two calls before, so Plan.md and Plan (2).md
  // are taken and the third note becomes Plan (3).md.
  const Json third = ok("commit_document_import", commit(converted("c.pdf", "three"), "Plan", "项目\\2024"));
  EXPECT_EQ(third["file_path"], (root_ / "项目/2024/Plan (3).md").string());
  EXPECT_TRUE(exists("项目/2024/Plan (2).md"));
  EXPECT_THAT(read("项目/2024/Plan.md"), HasSubstr("data-kind=\"pdf\" data-ext=\"pdf\""));
  // A title that already ends in .md does not get the extension twice.
  const Json md = ok("commit_document_import", commit(converted("m.docx", "x"), "Report.md"));
  EXPECT_EQ(fs::path(md["file_path"].get<std::string>()).filename(), "Report.md");
  // Reserved device names are refused as folder segments but only prefixed with an underscore as
  // titles.
  const Json aux = ok("commit_document_import", commit(converted("d.docx", "x"), "aux"));
  EXPECT_EQ(fs::path(aux["file_path"].get<std::string>()).filename(), "_aux.md");
  const Json slash = ok("commit_document_import", commit(converted("e.docx", "x"), "a/b"));
  EXPECT_EQ(fs::path(slash["file_path"].get<std::string>()).filename(), "a_b.md");
  const std::string long_title(250, 'T');
  // The title is too long for a file name, so the name is shortened with a "--nn-" part. The body
  // has no heading, and the note then starts with one.
  const Json shortened = ok("commit_document_import", commit(converted("f.docx", "body\n"), long_title + " 长标题"));
  EXPECT_THAT(shortened["file_path"].get<std::string>(), HasSubstr("--nn-"));
  EXPECT_EQ(read_bytes(shortened["file_path"].get<std::string>()).substr(0, 2), "# ");
  for (const char* blank : {"  ", "..", "\x01", "///"}) {
    SCOPED_TRACE(blank);
    // Each round converts a new document, so a preview used up by an earlier round cannot be the
    // cause of the error.
    EXPECT_EQ(err("commit_document_import", commit(converted("g.docx", "x"), blank)), std::string(di::kTitleRequired));
  }
}

TEST_F(Commit, FailuresLeaveNoNoteAndConsumeThePreview) {
  const std::string id = converted("a.docx", "text");
  // The request remembers the library it was prepared for. Changing the root to the parent folder
  // makes the two differ, as if the user had opened another library.
  app.policy.load()->set_trusted_root(path_policy::canonicalize(dir_.path()));
  EXPECT_EQ(err("commit_document_import", commit(id, "Plan")), std::string(di::kLibrarySwitched));
  app.policy.load()->set_trusted_root(root_);
  // The right root is back, but the failed commit has already consumed the preview, so the
  // document must be converted again.
  EXPECT_EQ(err("commit_document_import", commit(id, "Plan")), std::string(di::kPreviewGone));

  // A resource folder already in place refuses the note and leaves nothing.
  fs::create_directories(root_ / "文档导入");
  const auto taken = trash_resources::note_resource_dir(root_ / "文档导入" / "Taken.md");
  fs::create_directories(taken->dir);
  EXPECT_EQ(err("commit_document_import", commit(converted("b.docx", "text"), "Taken")),
            std::string(di::kResourcesExist));
  EXPECT_FALSE(exists("文档导入/Taken.md"));

  // A converted image changed after the preview.
  const std::string changed = converted("c.docx", "text", {{"image-1.png", "png"}});
  // converted() returns only the id, so the working folder is found by its image. "PNG" has the
  // same length as "png", which leaves the hash as the only difference.
  for (const auto& e : fs::directory_iterator(work_root))
    if (fs::exists(e.path() / "images" / "image-1.png")) write_file(e.path() / "images" / "image-1.png", "PNG");
  EXPECT_EQ(err("commit_document_import", commit(changed, "Changed")), std::string(di::kAssetChanged));
  EXPECT_FALSE(exists("文档导入/Changed.md"));
  // Covers all the failures above: none of them may leave a database row, just as none leaves a
  // note file.
  EXPECT_EQ(conn().sqlite().execAndGet("SELECT count(*) FROM notes").getInt(), 0);
}

}  // namespace
}  // namespace quillora::testing
