/*
 * Covers the small JSON records that keep tags beside the notes: their exact bytes, what the
 * readers take, the rules for tags, and the file names. Work passes through separate stages. The
 * readers check shape and types, the validators then check limits and whether a record belongs to
 * its file, and the comparison works on a reduced summary of two records. A record can therefore
 * be read without trouble and still be refused later.
 */
#include <gtest/gtest.h>

#include "core/hash.h"
#include "library/library_metadata.h"

namespace lm = quillora::library_metadata;
namespace nr = quillora::note_repository;

namespace {

// Serves both as the id inside a tag record and as the stem of that record's file name.
constexpr const char* kUid = "0b6f3f1e-4a0e-4f6f-9c39-5d2b1c3e8a11";

TEST(TagFiles, ByteForms) {
  // The bytes are fixed: keys in this order, no spaces, non-ASCII text written as it is, and
  // quotes and backslashes escaped.
  EXPECT_EQ(lm::write_tag_file_bytes({1, kUid, "工作 \"a\"\\", "#6366f1", false}),
            std::string("{\"version\":1,\"id\":\"") + kUid +
                "\",\"name\":\"工作 \\\"a\\\"\\\\\",\"color\":\"#6366f1\",\"deleted\":false}");
  // An absent origin leaves the key out; it is not written as null.
  EXPECT_EQ(lm::write_note_file_bytes({1, "a/b.md", {}, std::nullopt}),
            R"({"version":1,"note_file":"a/b.md","tags":[]})");
  EXPECT_EQ(lm::write_note_file_bytes({1, "x\b\t\n\f\r\x01.md", {"u1", "u2"}, "edit"}),
            R"({"version":1,"note_file":"x\b\t\n\f\r\u0001.md","tags":["u1","u2"],"origin":"edit"})");
}

TEST(TagFiles, ReadersAcceptAndRefuse) {
  struct Case {
    std::string bytes;
    bool ok;
  };
  // An object may have its keys in any order and may carry unknown ones, but a repeated key is
  // refused. An array is read by position and may omit the last item, the origin. The version must
  // be an unsigned 32-bit integer, so 4294967295 passes while 4294967296, 1.0 and -1 do not. A
  // byte order mark or text after the value is refused, though white space around it is fine.
  const Case note_cases[] = {
      {R"({"version":1,"note_file":"a.md","tags":["x"],"origin":"edit"})", true},
      {" \r\n\t{\"tags\":[],\"extra\":{\"a\":1},\"note_file\":\"a.md\",\"version\":1}\n", true},
      {R"([1,"a.md",[]])", true},
      {R"([1,"a.md",[],null])", true},
      {R"([1,"a.md"])", false},
      {R"({"version":1,"version":1,"note_file":"a.md","tags":[]})", false},
      {R"({"version":1,"note_file":"a.md"})", false},
      {R"({"version":1.0,"note_file":"a.md","tags":[]})", false},
      {R"({"version":-1,"note_file":"a.md","tags":[]})", false},
      {R"({"version":4294967296,"note_file":"a.md","tags":[]})", false},
      {R"({"version":4294967295,"note_file":"a.md","tags":[]})", true},
      {R"({"version":1,"note_file":"a.md","tags":[1]})", false},
      {R"({"version":1,"note_file":"a.md","tags":[],"origin":5})", false},
      {"\xEF\xBB\xBF{\"version\":1,\"note_file\":\"a.md\",\"tags\":[]}", false},
      {R"({"version":1,"note_file":"a.md","tags":[]} x)", false},
  };
  for (const auto& c : note_cases) {
    if (c.ok) {
      EXPECT_NO_THROW(lm::read_note_file_bytes(c.bytes)) << c.bytes;
    } else {
      try {
        lm::read_note_file_bytes(c.bytes);
        ADD_FAILURE() << c.bytes;
      } catch (const nr::RepositoryError& e) {
        EXPECT_EQ(e.kind(), nr::ErrorKind::serialization);
        EXPECT_TRUE(e.message().starts_with("数据解析失败: ")) << e.message();
      }
    }
  }
  EXPECT_FALSE(lm::read_note_file_bytes(R"([1,"a.md",[],null])").origin);
  // A tag record in array form needs all five items; here `deleted` is missing.
  EXPECT_THROW(lm::read_tag_file(R"([1,"u","n","#000000"])"), nr::RepositoryError);
  auto t = lm::read_tag_file(std::string(R"({"deleted":true,"color":"#ABCDEF","name":"n","id":")") + kUid +
                             R"(","version":2})");
  // The reader hands on a version other than 1 unchanged; judging it is not its task.
  EXPECT_EQ(t.version, 2u);
  EXPECT_TRUE(t.deleted);
}

TEST(TagFiles, TagRules) {
  // The limit on names counts characters: 100 of these signs take 300 bytes and pass, one more
  // does not.
  std::string cjk100, cjk101;
  for (int i = 0; i < 100; ++i) cjk100 += "标";
  cjk101 = cjk100 + "标";
  const std::pair<std::string, std::string> ok[] = {{cjk100, "#6366f1"}, {"a", "#ABCDEF"}, {"a", "#abcdef"}};
  // Blank names and names with control characters are refused, U+0085 included. A colour needs `#`
  // and six hex digits in either case.
  const std::pair<std::string, std::string> bad[] = {
      {cjk101, "#6366f1"}, {"   ", "#6366f1"}, {"a\tb", "#6366f1"}, {"a\u0085", "#6366f1"},
      {"a", "#abc"},       {"a", "6366f1"},    {"a", "#6366fg"}};
  for (const auto& [n, c] : ok) EXPECT_NO_THROW(lm::validate_tag(n, c)) << n;
  for (const auto& [n, c] : bad) {
    try {
      lm::validate_tag(n, c);
      ADD_FAILURE() << n << c;
    } catch (const nr::RepositoryError& e) {
      EXPECT_EQ(e.message(), lm::kTagRuleMessage);
      EXPECT_EQ(e.kind(), nr::ErrorKind::validation);
    }
  }
}

TEST(TagFiles, PathsAndNames) {
  auto sidecar = lm::tags_sidecar_path("/n/Work/Plan.md");
  EXPECT_EQ(sidecar, std::filesystem::path("/n/Work/_quillora_tags_" + quillora::hash::sha256_hex("Plan.md") + ".json"));
  // The hash covers the file name without its folder, so a note moved together with its sidecar
  // still matches it.
  EXPECT_EQ(lm::tags_sidecar_path("/n/Other/Plan.md").filename(), sidecar.filename());
  EXPECT_EQ(lm::tag_file_path("/n", kUid), std::filesystem::path(std::string("/n/_quillora_library/tags/") + kUid + ".json"));
  EXPECT_TRUE(lm::is_sidecar_name(sidecar.filename().native()));
  // Upper-case hex digits are accepted too, but there must be exactly 64.
  EXPECT_TRUE(lm::is_sidecar_name("_quillora_tags_" + std::string(64, 'A') + ".json"));
  EXPECT_FALSE(lm::is_sidecar_name("_quillora_tags_" + std::string(63, 'a') + ".json"));
  EXPECT_FALSE(lm::is_sidecar_name("_quillora_tags_" + std::string(64, 'g') + ".json"));
}

TEST(TagFiles, SidecarMustMatchItsNoteFile) {
  auto sidecar = lm::tags_sidecar_path("/n/Plan.md");
  // On success the validator returns the path of the note, which lies in the sidecar's folder.
  EXPECT_EQ(lm::validate_note_file(sidecar, {1, "Plan.md", {}, std::nullopt}), std::filesystem::path("/n/Plan.md"));
  struct Case {
    lm::NoteFile f;
    std::string message;
  };
  // The format is checked before the match: `Plan.txt` would not match the sidecar's hash either,
  // yet it gets the format message. The mismatch message is left for a record that is well formed
  // but names another note.
  const Case cases[] = {
      {{1, "Other.md", {}, std::nullopt}, "笔记标签记录与文件名不匹配"},
      {{2, "Plan.md", {}, std::nullopt}, "笔记标签同步格式无效"},
      {{1, "a/Plan.md", {}, std::nullopt}, "笔记标签同步格式无效"},
      {{1, "a:Plan.md", {}, std::nullopt}, "笔记标签同步格式无效"},
      {{1, "Plan.txt", {}, std::nullopt}, "笔记标签同步格式无效"},
      {{1, "Plan.md", std::vector<std::string>(1025, "u"), std::nullopt}, "笔记标签同步格式无效"},
  };
  for (const auto& c : cases) {
    try {
      lm::validate_note_file(sidecar, c.f);
      ADD_FAILURE() << c.f.note_file;
    } catch (const nr::RepositoryError& e) {
      EXPECT_EQ(e.message(), c.message) << c.f.note_file;
    }
  }
  // The extension may be in upper case, and the hash uses the name as spelled.
  auto upper = lm::tags_sidecar_path("/n/Plan.MD");
  EXPECT_NO_THROW(lm::validate_note_file(upper, {1, "Plan.MD", {}, std::nullopt}));
}

TEST(TagFiles, SummariesAndPlainComparison) {
  const std::string u1 = "11111111-1111-4111-8111-111111111111", u2 = "22222222-2222-4222-8222-222222222222";
  auto nf = [&](std::string tags, std::string origin) {
    return R"({"version":1,"note_file":"a.md","tags":[)" + tags + "]" + origin + "}";
  };
  const std::string a = nf("\"" + u1 + "\",\"" + u2 + "\"", "");
  // Holds the same two tags as `a`, in another order and with one repeated; neither difference
  // counts.
  const std::string b = nf("\"" + u2 + "\",\"" + u1 + "\",\"" + u1 + "\"", "");
  EXPECT_TRUE(lm::note_files_equal(a, b));
  // Unreadable bytes are not equal even to themselves, so a damaged record is not taken for an
  // unchanged one.
  EXPECT_FALSE(lm::note_files_equal("not json", "not json"));
  EXPECT_FALSE(lm::note_files_equal(nf("", R"(,"origin":"edit")"), nf("", R"(,"origin":"bootstrap")")));
  // An origin of `bootstrap` counts the same as none, whereas `edit` and `bootstrap` differ.
  EXPECT_TRUE(lm::note_files_equal(nf("", R"(,"origin":"bootstrap")"), nf("", "")));
  // The summary is stricter than the reader: an unknown key, a tag that is not a UUID or an
  // unknown origin gives no summary.
  EXPECT_FALSE(lm::note_file_summary(nf("", R"(,"comment":"x")")));
  EXPECT_FALSE(lm::note_file_summary(nf("\"not-a-uuid\"", "")));
  EXPECT_FALSE(lm::note_file_summary(nf("", R"(,"origin":"other")")));
}

}  // namespace
