/*
 * Reads the JSON replies of the Baidu services into typed records and pins what is accepted, what
 * is refused and how the refusal is worded. Required fields must be present with the right type,
 * while optional ones may be absent or, for most, null. Unknown fields are skipped. The positions
 * in the error texts are part of the expectation, so the reader's order of checks matters too.
 */
#include <gtest/gtest.h>

#include <string>

#include "sync/baidu/records.h"

namespace {

using namespace quillora::sync::baidu;

std::string list_error(const std::string& body) {
  // Folds both outcomes into one string so that a table can compare them; the value of a
  // successful read is dropped.
  auto r = read_list_response(body);
  return r ? std::string("ok") : r.error();
}

TEST(BaiduRecords, ListResponseReadErrors) {
  // The closing brace is left off on purpose, so that the last case can append a second "isdir" to
  // the same object.
  const std::string item = R"({"path":"/a","server_filename":"a","size":1,"isdir":0,"server_mtime":5)";
  // Columns count from 1 and point at the end of the offending token. In the case with two errno
  // keys, the second key ends at column 18. A missing field is noticed at the closing brace, and a
  // repeated key is an error even if its first value was null.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"list":[]})", "missing field `errno` at line 1 column 11"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"errno":"0"})", "invalid type: string \"0\", expected i64 at line 1 column 12"},
      {R"({"Errno":0})", "missing field `errno` at line 1 column 11"},
      {R"({"errno":0,"errno":1})", "duplicate field `errno` at line 1 column 18"},
      {R"({"errno":0,"list":null,"list":[]})", "duplicate field `list` at line 1 column 29"},
      {R"({"errno":0} {})", "trailing characters at line 1 column 13"},
      {R"({"errno":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 28"},
      {R"({"errno":0,"list":[1]})", "invalid type: integer `1`, expected struct ListItem at line 1 column 20"},
      {R"({"errno":0,"list":[)" + item + R"(,"isdir":true}]})", "ok-fail"},
  };
  for (const auto& [body, text] : cases) {
    // This marker means that any error will do; the wording for the repeated field inside an item
    // is not pinned.
    if (text == "ok-fail") {
      EXPECT_NE(list_error(body), "ok") << body;
    } else {
      EXPECT_EQ(list_error(body), text) << body;
    }
  }
  // Both spellings are read as floating point, "-0" included, and are refused where an integer is
  // required.
  for (std::string body : {R"({"errno":0.0})", R"({"errno":-0})"}) {
    EXPECT_TRUE(list_error(body).starts_with("invalid type: floating point")) << body;
  }
  EXPECT_TRUE(list_error(R"({"errno":0,"list":[{"path":"/a","server_filename":"a","size":1,"isdir":0}]})")
                  .starts_with("missing field `server_mtime`"));
}

TEST(BaiduRecords, ListResponseReads) {
  // An absent list and a null list both read as no list, unlike an empty array, which is a list
  // with no items. Callers rely on the difference: list_dir reports a missing list instead of
  // treating the folder as empty.
  EXPECT_FALSE(read_list_response(R"({"errno":0})")->list);
  EXPECT_FALSE(read_list_response(R"({"errno":0,"list":null})")->list);
  EXPECT_TRUE(read_list_response("{\"errno\":0,\"list\":[]}\n")->list->empty());
  EXPECT_EQ(read_list_response(R"({"errno":-1})")->errno_value, -1);
  // The 200 nested arrays sit under an unknown key and are skipped without meeting the nesting
  // limit that applies to kept values. The size is the largest signed 64-bit number and must
  // survive unrounded.
  std::string deep = R"({"skip":)" + std::string(200, '[') + std::string(200, ']') + R"(,"errno":0,"list":[)" +
                     R"({"path":"/a","server_filename":"a","size":9223372036854775807,"isdir":0,"server_mtime":5,)" +
                     R"("fs_id":null,"md5":null}]})";
  auto r = read_list_response(deep);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r->list)[0].size, INT64_MAX);
  EXPECT_FALSE((*r->list)[0].fs_id);
  EXPECT_FALSE((*r->list)[0].md5);
}

TEST(BaiduRecords, OtherRecords) {
  auto pre = read_precreate_response(R"({"errno":0})");
  ASSERT_TRUE(pre);
  EXPECT_FALSE(pre->uploadid);
  EXPECT_EQ(pre->return_type, 0);
  EXPECT_FALSE(pre->block_list);
  // Absent means 0 for this field, but an explicit null is an error.
  EXPECT_FALSE(read_precreate_response(R"({"errno":0,"return_type":null})"));
  // The value is kept as raw JSON whatever its type; parts_to_upload then falls back to all blocks
  // when it is not an array.
  EXPECT_TRUE(read_precreate_response(R"({"errno":0,"block_list":"x"})")->block_list->is_string());
  // The outer object counts as a level: 127 arrays inside it make 128 and fail, while 126 make 127
  // and pass.
  const std::string kept_too_deep = R"({"errno":0,"block_list":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(read_precreate_response(kept_too_deep).error().starts_with("recursion limit exceeded"));
  const std::string kept_deepest = R"({"errno":0,"block_list":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_precreate_response(kept_deepest));

  EXPECT_FALSE(read_locate_response("{}")->host);
  EXPECT_FALSE(read_locate_response(R"({"host":null})")->host);
  EXPECT_FALSE(read_create_response(R"({"errno":0,"fs_id":null})")->fs_id);
  EXPECT_TRUE(read_create_response(R"({"fs_id":null})").error().starts_with("missing field `errno`"));
  EXPECT_TRUE(read_filemetas_response(R"({"errno":0,"list":[2]})")
                  .error()
                  .starts_with("invalid type: integer `2`, expected struct FileMetaItem"));
  EXPECT_TRUE(read_list_response(R"("x")").error().starts_with("invalid type: string \"x\", expected struct ListResponse"));
}

}  // namespace
