/*
 * Checks the parts of the export image fetch that need no server: telling image types by their
 * leading bytes, and the refusals made before a request goes out. The refusal tests write a note,
 * ask for one address and compare the thrown text. A fake resolver supplies the addresses and
 * records each host it is asked for. That record shows which sources were turned down before name
 * resolution and which only after it.
 */
#include "commands/export_image_fetch_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "access/path_policy.h"
#include "core/error.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::exports::export_image_fetch {
namespace {

namespace fs = std::filesystem;

TEST(ExportImageFetch, SniffsTheLeadingBytes) {
  // The RIFF samples give their length because they contain zero bytes, where a plain literal
  // would end. WebP needs all twelve leading bytes: "WEB" at 11 bytes is one short, and "WAVE" is
  // another RIFF format.
  const std::pair<std::string, std::string> cases[] = {
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF87a..", "image/gif"},
      {"GIF89a..", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"BM", "image/bmp"},
      {std::string("RIFF\x10\0\0\0WAVE", 12), "error"},
      {std::string("RIFF\x10\0\0\0WEB", 11), "error"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "error"},
      {"II*\0", "error"},
      {"<html>", "error"},
      {"B", "error"},
      {"", "error"},
  };
  for (const auto& [bytes, type] : cases) {
    const auto sniffed = sniff_export_image_mime(bytes);
    if (type == "error")
      EXPECT_EQ(sniffed.error(), "原地址没有返回可识别的图片") << bytes;
    else
      EXPECT_EQ(sniffed.value_or("?"), type) << bytes;
  }
}

struct FetchChecksTest : ::testing::Test {
  testing::TempDir dir;
  fs::path root = dir / "notes";
  std::shared_ptr<path_policy::PathPolicy> policy;
  // Hosts in the order they were asked for; a host missing here was refused before resolution.
  std::vector<std::string> resolved_hosts;
  FetchSettings settings;

  void SetUp() override {
    fs::create_directories(root);
    policy = std::make_shared<path_policy::PathPolicy>(dir / "data");
    policy->set_trusted_root(fs::canonical(root));
    settings = default_settings();
    settings.resolve = [this](const std::string& host, std::uint16_t,
                              std::chrono::milliseconds) -> std::expected<std::vector<std::string>, ResolveFailure> {
      resolved_hosts.push_back(host);
      // One public and one private address: a single private one is enough to refuse the host.
      if (host == "mixed.example") return std::vector<std::string>{"93.184.216.34", "10.0.0.8"};
      if (host == "slow.example") return std::unexpected(ResolveFailure::TimedOut);
      if (host == "nowhere.example") return std::unexpected(ResolveFailure::Failed);
      if (host == "empty.example") return std::vector<std::string>{};
      return std::vector<std::string>{host};  // a literal resolves to itself
    };
  }
  // Writes the note and returns its path; the stream is closed by then, so the fetch sees the full
  // text.
  std::string note(const std::string& text) {
    std::ofstream(root / "n.md") << text;
    return (root / "n.md").string();
  }
  std::string refusal(const std::string& note_path, const std::string& source) {
    return testing::thrown_text(
        [&] { commands::export_image_fetch::fetch_export_note_image(*policy, note_path, source, settings); });
  }
};

TEST_F(FetchChecksTest, RefusesBeforeAnyRequest) {
  // Holds the sources that should get past the membership check, so that their refusals come from
  // a later one. other.example is left out on purpose.
  const std::string path = note(
      "![](http://mixed.example/a.png) <img src=\"https://img.example/p?a=1&amp;b=2\"> http://x.example/h.png "
      "https://secure.example/s.png http://img.example:8080/p.png http://user@img.example/u.png "
      "ftp://img.example/f.png http://10.0.0.5/a.png http://[fd00::1]/a.png http://[::ffff:127.0.0.1]/a.png "
      "http://slow.example/a.png http://nowhere.example/a.png http://empty.example/a.png "
      "http://img.example:443/ok.png");
  const std::pair<std::string, std::string> cases[] = {
      {"http://mixed.example/a.png", "不能从本地或内网地址读取导出图片"},
      {"http://10.0.0.5/a.png", "不能从本地或内网地址读取导出图片"},
      {"http://[fd00::1]/a.png", "不能从本地或内网地址读取导出图片"},
      {"http://[::ffff:127.0.0.1]/a.png", "不能从本地或内网地址读取导出图片"},
      {"http://empty.example/a.png", "不能从本地或内网地址读取导出图片"},
      {"http://img.example:8080/p.png", "不支持的图片地址"},
      {"http://user@img.example/u.png", "不支持的图片地址"},
      {"ftp://img.example/f.png", "不支持的图片地址"},
      {"http://slow.example/a.png", "图片域名解析超时"},
      {"http://nowhere.example/a.png", "图片域名解析失败"},
      {"http://other.example/a.png", "图片地址不属于当前笔记"},
      {"https://secure.example/s.png", "不能从本地或内网地址读取导出图片"},
      {"http://secure.example/s.png", "图片地址不属于当前笔记"},
      {"", "图片地址无效"},
      {std::string(8193, 'a'), "图片地址不属于当前笔记"},
  };
  // The resolver returns a name as its own address, so this rule refuses secure.example at the
  // address step. That separates its https form, which the note holds, from the http form, which
  // fails the membership check: https in a note does not admit http.
  settings.allow_ip = [](const std::string& ip) { return ip != "secure.example" && outside_address::is_public(ip); };
  for (const auto& [source, text] : cases) EXPECT_EQ(refusal(path, source), text) << source;
  // Being refused for its address shows that the source had already passed the membership check.
  EXPECT_EQ(refusal(path, "https://x.example/h.png"), "不能从本地或内网地址读取导出图片")
      << "a note holding the http form admits the https form";
  const std::string entity = refusal(path, "https://img.example/p?a=1&b=2");
  EXPECT_NE(entity, "图片地址不属于当前笔记") << "the attribute form with &amp; matches";
  EXPECT_EQ(std::count(resolved_hosts.begin(), resolved_hosts.end(), "10.0.0.5"), 1);
  // The single lookup comes from the https source just above; the forms with port 8080, a user
  // name or ftp add none.
  EXPECT_EQ(std::count(resolved_hosts.begin(), resolved_hosts.end(), "img.example"), 1)
      << "no resolution for refused ports, credentials or schemes";
  EXPECT_EQ(std::count(resolved_hosts.begin(), resolved_hosts.end(), "fd00::1"), 1) << "brackets removed";
}

}  // namespace
}  // namespace quillora::exports::export_image_fetch
