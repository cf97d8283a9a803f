/*
 * Judges the text of a Baidu delete reply and expects either acceptance or an exact error message.
 * An overall errno of 0 is not enough, because the outcome is read item by item from the info
 * array.
 */
#include <gtest/gtest.h>

#include <string>

#include "sync/baidu/store.h"

namespace {

using quillora::sync::baidu::check_baidu_delete_result;

TEST(BaiduDelete, ReplyCheck) {
  // Codes for an absent path, such as -9, 6 and 31066, count as deleted, at the top level or
  // inside info, so deleting something twice succeeds.
  for (std::string ok : {R"({"errno":-9})", R"({"errno":31066,"info":[{"errno":2}]})",
                         R"({"errno":0,"info":[{"errno":-9}]})", R"({"errno":0,"info":[{"errno":0},{"errno":6}]})"}) {
    EXPECT_TRUE(check_baidu_delete_result(ok)) << ok;
  }
  const std::pair<std::string, std::string> failures[] = {
      {R"({"errno":0})", "百度删除响应缺少逐项结果，未确认删除"},
      {R"({"errno":0,"info":{}})", "百度删除响应缺少逐项结果，未确认删除"},
      {R"({"errno":0,"info":[]})", "百度删除未返回文件结果"},
      {R"({"errno":0,"info":[{"errno":0},{"path":"x"}]})", "百度删除逐项结果缺少状态"},
      {R"({"errno":0,"info":[7]})", "百度删除逐项结果缺少状态"},
      {R"({"errno":"0"})", "百度删除响应缺少状态"},
      {R"({"errno":0.0})", "百度删除响应缺少状态"},
      {"[]", "百度删除响应缺少状态"},
      {"<html>", "百度删除响应无效"},
      {R"({"errno":0,"info":[{"errno":12}]})", "百度 API 错误 (errno=12)"},
      {R"({"errno":31034})", "请求频率过高，请稍后重试 (errno=31034)"},
  };
  for (const auto& [body, text] : failures) EXPECT_EQ(check_baidu_delete_result(body).error(), text) << body;
}

}  // namespace
