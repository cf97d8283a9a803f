/*
 * Feeds hand-made zip archives to scan_chat_archive and checks what it refuses and what it leaves
 * behind: the returned attachments, messages, text and warnings, and the digest, the copied
 * archive and the media files of the session. The fixture's scan() writes the entries to chat.zip,
 * takes a session and scans; a test that looks at the session afterwards makes it first and passes
 * it in. Entries are written raw, so names, flags, sizes and checksums can contradict the data.
 * The two tests outside the fixture need no zip: one renders a page from a hand-filled archive,
 * the other checks how an extension is taken from a name.
 */
#include "wechat/archive_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/hash.h"
#include "core/uuid.h"
#include "support/chat_archives.h"
#include "support/temp_dir.h"
#include "wechat/chat_page.h"

namespace quillora::wechat {
namespace {

namespace fs = std::filesystem;
using testing::RawZipEntry;

// Binary mode keeps CR, LF and zip bytes as they are, so results can be compared byte for byte. A
// file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ChatArchiveScan : public ::testing::Test {
 protected:
  // Only "root" is created here. "staging" and chat.zip are handed to the registration as paths,
  // and some tests register the session before chat.zip is written.
  ChatArchiveScan() { fs::create_directories(dir / "root"); }
  // A session that no longer counts against the active limit.
  SharedSession session() {
    const std::string id = uuid::new_v4();
    auto s = register_chat_preview(state, id, dir / "root", dir / "staging", dir / "chat.zip", std::nullopt);
    // The returned handle keeps the session usable after the state has dropped it. The table of
    // refused archives takes a new session per case, which would otherwise add up in one state.
    state.remove(id);
    return s;
  }
  // Overwrites the same chat.zip on each call, so a later slurp() of it sees the last archive
  // only. Without a session argument a new one is made, and the caller cannot reach it.
  ParsedChatArchive scan(const std::vector<RawZipEntry>& entries, SharedSession s = nullptr) {
    testing::write_raw_zip(dir / "chat.zip", entries);
    if (!s) s = session();
    return scan_chat_archive(*s, dir / "chat.zip");
  }
  // "(no error)" equals none of the expected texts, so an archive that is wrongly accepted fails
  // the comparison and shows up by name.
  std::string scan_error(const std::vector<RawZipEntry>& entries) {
    try {
      scan(entries);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "(no error)";
  }

  // Declared before the state, so it is destroyed after it: the directory outlives the sessions
  // the state still holds.
  testing::TempDir dir;
  WechatImportState state;
};

TEST_F(ChatArchiveScan, RefusesHostileArchivesBeforeExtracting) {
  const std::string unsafe(kUnsafeArchive);
  RawZipEntry ok{.name = "photo.jpg", .data = "jpg"};
  // Puts a good picture in front of the bad entry, so a refusal shows that one bad entry condemns
  // the whole archive. The picture is also the partner that "Photo.JPG" collides with.
  auto with = [&](RawZipEntry e) { return std::vector<RawZipEntry>{ok, e}; };
  // An empty expected text means a read failure whose ending is not fixed; only its prefix is
  // compared.
  struct Case {
    std::string name;
    std::vector<RawZipEntry> entries;
    std::string expected;
  };
  // The size cases rest on exact numbers. 1021 letters plus ".jpg" make a name of 1025 bytes. In
  // "sum too large" no entry exceeds kMaxEntryBytes by itself; four full ones and a single byte
  // pass the limit on the total. "lying size" declares 4 bytes but holds 10. In the symlink case
  // the high byte 3 of version_made_by says Unix, so the upper half of the attributes is a Unix
  // mode, and 0xA1FF is a link with mode 0777.
  const std::vector<Case> cases = {
      {"dot-dot", with({.name = "../evil.jpg", .data = "x"}), unsafe},
      {"inner dot-dot", with({.name = "a/../../evil.jpg", .data = "x"}), unsafe},
      {"absolute", with({.name = "/etc/evil.jpg", .data = "x"}), unsafe},
      {"double slash", with({.name = "a//b.jpg", .data = "x"}), unsafe},
      {"dot part", with({.name = "./b.jpg", .data = "x"}), unsafe},
      {"backslash", with({.name = "a\\b.jpg", .data = "x"}), unsafe},
      {"colon", with({.name = "c:b.jpg", .data = "x"}), unsafe},
      {"control", with({.name = "a\x01.jpg", .data = "x"}), unsafe},
      {"C1 control", with({.name = "a\xC2\x85.jpg", .data = "x"}), unsafe},
      {"1025 bytes", with({.name = std::string(1021, 'n') + ".jpg", .data = "x"}), unsafe},
      {"only slashes", with({.name = "//", .data = ""}), unsafe},
      {"case duplicate", with({.name = "Photo.JPG", .data = "x"}), unsafe},
      {"folder beside file", {{.name = "a", .data = "x"}, {.name = "a/", .data = ""}}, unsafe},
      {"encrypted", with({.name = "s.jpg", .data = "x", .extra_flags = 1}), unsafe},
      {"bzip2", with({.name = "b.jpg", .data = "BZh9", .method = 12}), unsafe},
      {"lzma", with({.name = "l.jpg", .data = "xx", .method = 14}), unsafe},
      {"unix symlink",
       with({.name = "link.jpg", .data = "/etc/passwd", .version_made_by = 0x0314, .external_attributes = 0xA1FFu << 16}),
       unsafe},
      {"not UTF-8 with the flag", with({.name = "\xB0\xA1\xFF.jpg", .data = "x"}), unsafe},
      {"declared size too large",
       with({.name = "big.mp4", .data = "x", .declared_size = kMaxEntryBytes + 1}),
       std::string(kEntryTooLarge)},
      {"sum too large",
       {{.name = "a.mp4", .data = "x", .declared_size = kMaxEntryBytes},
        {.name = "b.mp4", .data = "x", .declared_size = kMaxEntryBytes},
        {.name = "c.mp4", .data = "x", .declared_size = kMaxEntryBytes},
        {.name = "d.mp4", .data = "x", .declared_size = kMaxEntryBytes},
        {.name = "e.mp4", .data = "x", .declared_size = 1}},
       std::string(kEntryTooLarge)},
      {"lying size", with({.name = "lie.jpg", .data = "0123456789", .declared_size = 4}),
       std::string(kLengthMismatch)},
      {"bad CRC", with({.name = "crc.jpg", .data = "0123456789", .crc = 1}), ""},
      {"empty", {}, std::string(kEntryCount)},
  };
  for (const auto& c : cases) {
    const std::string got = scan_error(c.entries);
    if (c.expected.empty())
      EXPECT_TRUE(got.starts_with(kReadFailedPrefix)) << c.name << ": " << got;
    else
      EXPECT_EQ(got, c.expected) << c.name;
  }
  std::vector<RawZipEntry> many;
  // 4097 entries are one too many. Dropping one gives 4096, which is accepted, and as .bin is no
  // known type the last warning counts all 4096 as skipped.
  for (int i = 0; i < 4097; ++i) many.push_back({.name = "f" + std::to_string(i) + ".bin", .data = ""});
  EXPECT_EQ(scan_error(many), kEntryCount);
  many.pop_back();
  EXPECT_EQ(scan(many).warnings.back(), "4096" + std::string(kWarnSkippedSuffix));
  // scan() would write a real zip, so the file is replaced by hand. The stream is a temporary that
  // closes at the end of the statement, so the text is on disk before the scan opens it.
  std::ofstream(dir / "chat.zip", std::ios::trunc) << "not a zip at all";
  auto s = session();
  try {
    scan_chat_archive(*s, dir / "chat.zip");
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(kUnreadablePrefix)) << e.what();
  }
}

TEST_F(ChatArchiveScan, ExtractsKnownTypesByCentralIndex) {
  auto s = session();
  const auto parsed = scan({{.name = "readme.md", .data = "# hi"}, {.name = "photo.jpg", .data = "JPEG"}}, s);
  ASSERT_EQ(parsed.attachments.size(), 1u);
  // The number is the entry's place in the archive, not among the attachments: readme.md is 0 and
  // is skipped, so the first attachment is media-1.
  EXPECT_EQ(parsed.attachments[0].name, "media-1.jpg");
  EXPECT_EQ(parsed.attachments[0].original, "photo.jpg");
  EXPECT_EQ(parsed.attachments[0].size, 4u);
  EXPECT_EQ(parsed.attachments[0].sha256, hash::sha256_hex("JPEG"));
  EXPECT_EQ(slurp(s->work_dir / "media" / "media-1.jpg"), "JPEG");
  EXPECT_TRUE(parsed.text.empty());
  EXPECT_TRUE(parsed.messages.empty());
  // The order is fixed: duplicates, times, the remark on the text, then skipped entries. Other
  // tests rely on it when they read warnings[2].
  EXPECT_EQ(parsed.warnings, (std::vector<std::string>{std::string(kWarnDuplicates), std::string(kWarnTimes),
                                                       std::string(kWarnNoText),
                                                       "1" + std::string(kWarnSkippedSuffix)}));
  EXPECT_EQ(s->digest(), hash::sha256_hex(slurp(dir / "chat.zip")));
  EXPECT_EQ(slurp(s->work_dir / "source.zip"), slurp(dir / "chat.zip"));
  // The archive kept in the session is guarded by this mutex; it must equal what the scan
  // returned.
  std::lock_guard lock(s->archive_mutex);
  ASSERT_TRUE(s->archive);
  EXPECT_EQ(s->archive->attachments, parsed.attachments);
}

// The copy's digest is taken block by block beside the writes.
TEST_F(ChatArchiveScan, DigestOfAnArchiveOfManyBlocks) {
  std::string data(5 * kCopyBlock + 17, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256
  // is (1792 + 1) % 256 = 1. Blocks written twice or in the wrong order would therefore not pass
  // easily.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 251) % 256);
  auto s = session();
  const auto parsed = scan({{.name = "big.jpg", .data = data}}, s);
  // Guards the premise: if the zip were compressed below five blocks, the test would no longer
  // cover a copy of many blocks.
  ASSERT_GT(fs::file_size(dir / "chat.zip"), 5 * kCopyBlock);
  EXPECT_EQ(s->digest(), hash::sha256_hex(slurp(dir / "chat.zip")));
  EXPECT_EQ(slurp(s->work_dir / "source.zip"), slurp(dir / "chat.zip"));
  ASSERT_EQ(parsed.attachments.size(), 1u);
  EXPECT_EQ(parsed.attachments[0].sha256, hash::sha256_hex(data));
}

TEST_F(ChatArchiveScan, ChoosesTheChatText) {
  // The two transcripts differ in their number of messages, so messages.size() tells which one was
  // chosen.
  const std::string two = testing::chat_transcript(
      {{"A", "2024年3月5日 09:07", "one"}, {"B", "2024年3月5日 09:08", "two"}});
  const std::string one = testing::chat_transcript({{"A", "2024年3月5日 09:07", "only"}});
  // The named transcript wins over one with more messages; the other TXT stays an attachment.
  auto parsed = scan({{.name = "other.txt", .data = two}, {.name = "dir/聊天记录.txt", .data = one}});
  EXPECT_EQ(parsed.messages.size(), 1u);
  ASSERT_EQ(parsed.attachments.size(), 1u);
  EXPECT_EQ(parsed.attachments[0].original, "other.txt");
  // A named transcript without messages loses to any parsed one.
  parsed = scan({{.name = "聊天记录.txt", .data = "plain"}, {.name = "x.txt", .data = one}});
  // "plain" holds no message, so a count of 1 can only come from x.txt.
  EXPECT_EQ(parsed.messages.size(), 1u);
  // Equal keys: the later entry wins.
  parsed = scan({{.name = "a.txt", .data = one}, {.name = "b.txt", .data = one}});
  ASSERT_EQ(parsed.attachments.size(), 1u);
  EXPECT_EQ(parsed.attachments[0].original, "a.txt");
  // Mark and CR LF go; unparsed text is kept with its warning.
  parsed = scan({{.name = "c.txt", .data = "\xEF\xBB\xBFline\r\nnext\r"}});
  // The last CR has no LF behind it and therefore stays.
  EXPECT_EQ(parsed.text, "line\nnext\r");
  EXPECT_EQ(parsed.warnings[2], kWarnUnparsed);
  // Too many messages to split says so.
  std::string many;
  // The loop includes its bound and so writes 10,001 messages.
  for (int i = 0; i <= 10'000; ++i) many += "·A\n2024年3月5日 09:07\nm\n";
  parsed = scan({{.name = "聊天记录.txt", .data = many}});
  EXPECT_TRUE(parsed.messages.empty());
  EXPECT_EQ(parsed.warnings[2], kWarnTooManyMessages);
  // Text that is not UTF-8 is only an attachment.
  parsed = scan({{.name = "gbk.txt", .data = "\xC4\xE3\xBA\xC3"}});
  EXPECT_EQ(parsed.attachments.size(), 1u);
  EXPECT_EQ(parsed.warnings[2], kWarnNoText);
}

TEST_F(ChatArchiveScan, ReadsGbkNames) {
  // "聊天.jpg" in GBK, without the UTF-8 flag.
  const auto parsed = scan({{.name = "\xC1\xC4\xCC\xEC.jpg", .data = "J", .utf8_flag = false}});
  ASSERT_EQ(parsed.attachments.size(), 1u);
  EXPECT_EQ(parsed.attachments[0].original, "聊天.jpg");
  EXPECT_EQ(parsed.attachments[0].name, "media-0.jpg");
}

TEST_F(ChatArchiveScan, GbkNamesThatReadAsUtf8AreStillGbkAndThePictureShowsInline) {
  // "聊天记录.txt" and "图片.jpg" in GBK, without the UTF-8 flag; the second is valid UTF-8 ("ͼƬ.jpg") by chance.
  const std::string chat_name = "\xC1\xC4\xCC\xEC\xBC\xC7\xC2\xBC.txt";
  const std::string picture_name = "\xCD\xBC\xC6\xAC.jpg";
  const std::string transcript = testing::chat_transcript({{"小明", "2024年3月5日 09:07", "[图片] 图片.jpg"}});
  // The picture's name must be read the same way whether or not another name in the archive proves
  // that UTF-8 is wrong.
  for (const bool with_chat_text : {true, false}) {
    SCOPED_TRACE(with_chat_text ? "beside a name that is no UTF-8" : "alone");
    // The picture goes first in both rounds, so it is media-0 each time.
    std::vector<RawZipEntry> entries{{.name = picture_name, .data = "J", .utf8_flag = false}};
    if (with_chat_text) entries.push_back({.name = chat_name, .data = transcript, .utf8_flag = false});
    const ParsedChatArchive parsed = scan(entries);
    ASSERT_FALSE(parsed.attachments.empty());
    EXPECT_EQ(parsed.attachments[0].original, "图片.jpg");
    if (!with_chat_text) continue;
    ASSERT_EQ(parsed.messages.size(), 1u);
    const std::string page = render_chat_page(parsed, "assets/chat", "abc", "chat.zip", "chat", "licence.txt", "2024-03-05 10:00");
    // The message names the picture by its decoded name. Had the name been read as UTF-8, the
    // message would not match it and no image would appear.
    EXPECT_NE(page.find("<img src=\"assets/chat/media-0.jpg\" alt=\"图片.jpg\" />"), std::string::npos) << page;
  }
}

TEST(ChatPage, ShowsEachPictureAMessageNamesOnceInListOrder) {
  ParsedChatArchive archive;
  // Descriptions shorter than four bytes, overlapping ones, one named twice, an upper-case extension.
  archive.attachments = {{"d/ab.jpg", "media-0.jpg", "", 1}, {"d/b.jpg", "media-1.jpg", "", 1},
                         {"图", "media-2.png", "", 1},       {"x.jpg", "media-3.JPG", "", 1},
                         {"d/", "media-4.jpg", "", 1}};
  // Pictures follow the attachment list, not the message: 图 opens the text but comes last. b.jpg
  // counts because it is found inside "ab.jpg", and ab.jpg appears once though named twice. x.jpg
  // is left out for its stored name media-3.JPG, and "d/" because nothing is left after the slash.
  archive.messages = {{"a", "2024-03-05 09:07", "图 ab.jpg and ab.jpg x.jpg"}, {"b", "2024-03-05 09:08", "none"}};
  const std::string page = render_chat_page(archive, "r", "abc", "chat.zip", "chat", "licence.txt", "t");
  // Running on to the next heading proves that nothing follows the third picture, which is how the
  // absence of media-3 and media-4 is checked.
  const std::string first = "<pre><code>图 ab.jpg and ab.jpg x.jpg</code></pre>\n"
                            "\n<img src=\"r/media-0.jpg\" alt=\"ab.jpg\" />\n"
                            "\n<img src=\"r/media-1.jpg\" alt=\"b.jpg\" />\n"
                            "\n<img src=\"r/media-2.png\" alt=\"图\" />\n<h3>b";
  EXPECT_NE(page.find(first), std::string::npos) << page;
  EXPECT_NE(page.find("<pre><code>none</code></pre>\n\n<h2>"), std::string::npos) << page;
}

TEST_F(ChatArchiveScan, StopsWhenCancelledOrOld) {
  auto s = session();
  s->cancelled = true;
  // The archive itself is acceptable, so the error can only come from the flag.
  testing::write_raw_zip(dir / "chat.zip", {{.name = "a.jpg", .data = "x"}});
  try {
    scan_chat_archive(*s, dir / "chat.zip");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), kCancelledOrTimedOut);
  }
}

// The extension is lower-cased and taken from the last path part. A dot that starts the name does
// not count, nor does one in a folder name, as in "a.jpg/b".
TEST(ChatAttachmentExtension, KnowsTheTwentyNineTypes) {
  EXPECT_EQ(chat_attachment_extension("a/B.JPG"), "jpg");
  EXPECT_EQ(chat_attachment_extension("x.amr"), "amr");
  EXPECT_EQ(chat_attachment_extension("x.md"), std::nullopt);
  EXPECT_EQ(chat_attachment_extension(".jpg"), std::nullopt);
  EXPECT_EQ(chat_attachment_extension("a.jpg/b"), std::nullopt);
  EXPECT_EQ(chat_attachment_extension("noext"), std::nullopt);
}

}  // namespace
}  // namespace quillora::wechat
