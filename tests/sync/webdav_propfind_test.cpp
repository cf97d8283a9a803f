#include "sync/webdav_propfind.h"

#include <gtest/gtest.h>

namespace {

using quillora::sync::remote::RemoteEntry;
using quillora::sync::webdav::decode_webdav_href;
using quillora::sync::webdav::parse_propfind_depth1;
namespace url = quillora::url;

const url::Url kListed = *url::parse("http://127.0.0.1:8080/dav/notes/");

std::string response(std::string_view href, std::string_view props, std::string_view status = "HTTP/1.1 200 OK") {
  return "<D:response><D:href>" + std::string(href) + "</D:href><D:propstat><D:prop>" + std::string(props) +
         "</D:prop><D:status>" + std::string(status) + "</D:status></D:propstat></D:response>";
}

std::string multistatus(std::string_view inner) {
  return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + std::string(inner) + "</D:multistatus>";
}

const std::string kSelf = response("/dav/notes/", "<D:resourcetype><D:collection/></D:resourcetype>");

TEST(DecodeWebdavHref, TableOfEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;  // or the error text
    bool ok;
  };
  const Case cases[] = {
      {"/a%20b/%E7%AC%94", "/a b/笔", true},
      {"/a+b", "/a+b", true},
      {"/x%2", "无效 WebDAV 路径编码", false},
      {"/x%", "无效 WebDAV 路径编码", false},
      {"/x%\xC3\xA9", "无效路径编码", false},
      {"/x%\xFF\x41", "无效路径", false},
      {"/x%zz", "无效路径编码", false},
      {"/a%2Fb", "WebDAV 路径包含编码分隔符", false},
      {"/a%5cb", "WebDAV 路径包含编码分隔符", false},
      {"/a%FF", "WebDAV 路径不是 UTF-8", false},
  };
  for (const Case& c : cases) {
    auto got = decode_webdav_href(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? *got : got.error(), c.out) << c.in;
  }
}

TEST(ParsePropfind, ReadsMembersFromAnyPrefixAndOnlySuccessfulPropstats) {
  const std::string body =
      "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]><multistatus xmlns=\"DAV:\" xmlns:lp1=\"DAV:\">" +
      response("http://127.0.0.1:8080/dav/notes/a%20b.md",
               "<lp1:getcontentlength> 12 </lp1:getcontentlength><getlastmodified>Mon, 01 Jan 2024 00:00:00 GMT"
               "</getlastmodified><getetag>W/\"abc&amp;1\"</getetag>") +
      "<d:response xmlns:d=\"DAV:\"><d:href>sub/</d:href>"
      "<d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype><d:getcontentlength>4096"
      "</d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
      "<d:propstat><d:prop><d:getetag>\"nope\"</d:getetag></d:prop><d:status>HTTP/1.1 404 Not Found</d:status>"
      "</d:propstat></d:response>" +
      response("/dav/notes/x.md", "<D:getcontentlength>many</D:getcontentlength>") +
      "</multistatus>";
  auto got = parse_propfind_depth1(body, kListed);
  ASSERT_TRUE(got) << got.error();
  const std::vector<RemoteEntry> want = {
      {"a b.md", "Mon, 01 Jan 2024 00:00:00 GMT", "W/\"abc&1\"", 12, false},
      {"sub", std::nullopt, std::nullopt, 4096, true},
      {"x.md", std::nullopt, std::nullopt, 0, false},
  };
  EXPECT_EQ(*got, want);
}

TEST(ParsePropfind, TheFoldersOwnResponseMayStandAnywhereOrBeMissing) {
  const std::string child = response("/dav/notes/a.md", "<D:getcontentlength>1</D:getcontentlength>");
  for (const std::string& inner : {kSelf + child, child + kSelf, child}) {
    auto got = parse_propfind_depth1(multistatus(inner), kListed);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].path, "a.md");
  }
  EXPECT_TRUE(parse_propfind_depth1(multistatus(kSelf), kListed)->empty());
  EXPECT_TRUE(parse_propfind_depth1(multistatus(""), kListed)->empty());
  // The server root lists with the prefix "/".
  auto root = parse_propfind_depth1(multistatus(response("/a", "")), *url::parse("http://h/"));
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ((*root)[0].path, "a");
}

TEST(ParsePropfind, EveryFaultFailsTheWholeListing) {
  struct Case {
    std::string body;
    std::string_view error;
  };
  const std::string ok = response("/dav/notes/ok.md", "");
  const Case cases[] = {
      {"<D:multistatus xmlns:D=\"DAV:\"/>", "WebDAV 返回的不是完整目录响应，请检查服务地址"},
      {"<html>login</html>", "WebDAV 返回的不是完整目录响应，请检查服务地址"},
      {"<D:multistatus xmlns:D=\"DAV:\">" + ok, "WebDAV 返回的不是完整目录响应，请检查服务地址"},
      {multistatus(ok + response("/dav/notes/b.md", "", "HTTP/1.1 404 Not Found")),
       "WebDAV 文件信息读取失败，请检查目录权限；本次未将其视为空目录"},
      {multistatus(response("", "")), "WebDAV 文件信息读取失败，请检查目录权限；本次未将其视为空目录"},
      {multistatus(response("http://[bad/x", "")), "WebDAV 返回了无效地址"},
      {multistatus(response("http://evil.example:8080/dav/notes/a", "")), "WebDAV 返回了站外目录"},
      {multistatus(response("https://127.0.0.1:8080/dav/notes/a", "")), "WebDAV 返回了站外目录"},
      {multistatus(response("/dav/notes/", "")), "WebDAV 目标不是目录"},
      {multistatus(response("/dav/other/a.md", "")), "WebDAV 返回了目录之外的文件"},
      {multistatus(response("/dav/notesx/a.md", "")), "WebDAV 返回了目录之外的文件"},
      {multistatus(response("/dav/notes/sub/grandchild.md", "")), "WebDAV Depth 1 返回了非法文件路径"},
      {multistatus(response("/dav/notes/a%2Fb", "")), "WebDAV 路径包含编码分隔符"},
      {multistatus(response("/dav/notes/%C3", "")), "WebDAV 路径不是 UTF-8"},
      {multistatus(response("/dav/notes/a&bogus;", "")), "unrecognized entity `bogus`"},
  };
  for (const Case& c : cases) {
    auto got = parse_propfind_depth1(c.body, kListed);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error(), c.error) << c.body;
  }
  auto mismatched = parse_propfind_depth1("<D:multistatus><D:response></D:multistatus>", kListed);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().starts_with("WebDAV XML 解析失败: ")) << mismatched.error();
}

TEST(ParsePropfind, TheDefaultPortWrittenOutIsTheSameOrigin) {
  const url::Url listed = *url::parse("https://dav.example/r/");
  auto got = parse_propfind_depth1(multistatus(response("https://dav.example:443/r/a", "")), listed);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)[0].path, "a");
}

}  // namespace
