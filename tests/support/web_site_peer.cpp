/*
 * Stands in for the clip tests' web sites with two local servers, one for pages and images over
 * http and one for the APIs over TLS. The constructor saves the authority's certificate in the
 * temp folder, and settings() passes on its path with both ports. Tests register pages and images
 * before the code under test fetches them.
 */
#include "support/web_site_peer.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillora::testing {
namespace {

TestCertificates api_certificates() { return make_test_certificates({"localhost"}, {"127.0.0.1"}); }

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  // Steps past each replacement, so text just inserted is not searched again.
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

// The lambda runs while api is being built and writes into dir, so dir must stay declared before
// api. The temporary stream closes at the end of its statement, which leaves ca.pem complete.
WebSitePeer::WebSitePeer() : api({}, [this] {
  auto certs = api_certificates();
  std::ofstream(dir.path() / "ca.pem") << certs.ca_pem;
  return certs;
}()) {}

std::string WebSitePeer::at(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(pages.port()) + std::string(path);
}

clip::ClipSettings WebSitePeer::settings() const {
  clip::ClipSettings s;
  s.hosts.xiaohongshu = "xiaohongshu.localhost";
  s.hosts.xiaohongshu_short = "xhslink.localhost";
  s.hosts.weibo_com = "weibo.localhost";
  s.hosts.weibo_cn = "weibo-cn.localhost";
  s.hosts.zhihu = "zhihu.localhost";
  s.hosts.wechat_article = "mp.wechat.localhost";
  // An address literal, which the certificate covers through its IP entry.
  s.weibo_api_base = "https://127.0.0.1:" + std::to_string(api.port());
  s.zhihu_api_base = "https://127.0.0.1:" + std::to_string(api.port());
  s.page_timeout = std::chrono::milliseconds(3000);
  s.image_timeout = std::chrono::milliseconds(1500);
  s.ca_file = (dir.path() / "ca.pem").string();
  return s;
}

std::string WebSitePeer::fixture(std::string_view name) const {
  const char* source = std::getenv("QUILLORA_SOURCE_DIR");
  // Without the variable, pages are looked up from the working directory. A page that cannot be
  // opened yields an empty text.
  const std::string root = source != nullptr ? source : ".";
  std::ifstream in(root + "/tests/clip/pages/" + std::string(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  text = replace_all(std::move(text), "IMGHOST", "img.localhost:" + std::to_string(pages.port()));
  text = replace_all(std::move(text), "IMG1", image_url("one.png"));
  text = replace_all(std::move(text), "IMG2", image_url("two.jpg"));
  return text;
}

void WebSitePeer::page(std::string path, std::string html, std::string content_type) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(html);
  pages.route(std::move(path), std::move(r));
}

void WebSitePeer::image(std::string_view name, std::string bytes, std::string content_type) {
  ScriptedResponse r;
  r.headers = {{"Content-Type", std::move(content_type)}};
  r.body = std::move(bytes);
  // The same "/img/" prefix as image_url(), so image("one.png", ...) is what answers IMG1.
  pages.route("/img/" + std::string(name), std::move(r));
}

std::string png_bytes(std::size_t size) {
  std::string b("\x89PNG\r\n\x1A\n", 8);
  // The signature is never cut: png_bytes(3) still has 8 bytes, and the default 64 are the
  // signature plus 56 filler bytes.
  b.resize(std::max<std::size_t>(size, 8), 'p');
  return b;
}

std::string jpeg_bytes(std::size_t size) {
  std::string b("\xFF\xD8\xFF", 3);
  b.resize(std::max<std::size_t>(size, 3), 'j');
  return b;
}

}  // namespace quillora::testing
