// WebSitePeer: the web sites the clip tests read, on the loopback.
//
// `pages` serves pages and images over http; site hosts are names under
// ".localhost" (the HTTP client resolves them to 127.0.0.1), so one peer
// stands for every site and routes by path. `api` serves the site content
// APIs over TLS with a throwaway certificate authority. settings() points
// ClipSettings at both, with short time-outs. Fixture pages come from
// tests/clip/pages/, with "IMG1", "IMG2" and "IMGHOST" replaced by addresses
// of `pages`.
#pragma once

#include <string>
#include <string_view>

#include "clip/settings.h"
#include "support/http_peer.h"
#include "support/temp_dir.h"

namespace quillora::testing {

class WebSitePeer {
 public:
  WebSitePeer();

  // "http://<host>:<port><path>"
  std::string at(std::string_view host, std::string_view path) const;
  std::string image_url(std::string_view name) const { return at("img.localhost", "/img/" + std::string(name)); }
  clip::ClipSettings settings() const;

  // A fixture page's text with its placeholders filled in.
  std::string fixture(std::string_view name) const;
  void page(std::string path, std::string html, std::string content_type = "text/html; charset=utf-8");
  void fixture_page(std::string path, std::string_view name) { page(std::move(path), fixture(name)); }
  void image(std::string_view name, std::string bytes, std::string content_type = "image/png");

  HttpPeer pages;
  TempDir dir;
  HttpPeer api;
};

// Small valid images of each magic type.
std::string png_bytes(std::size_t size = 64);
std::string jpeg_bytes(std::size_t size = 64);

}  // namespace quillora::testing
