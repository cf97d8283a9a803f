// Web clip conversion throughput: web_clip_html_to_markdown over a 1 MB
// article with 50 images and over a hostile 8 MiB page (thousands of
// unclosed "<script" and "<img", a multi-MiB meta tag), each beside its
// floor in the same run: one pass of the tag pattern "(?s)<[^>]+>" through
// the linear-time engine over the same text.
// Prints MB/s (median of 5) and the peak resident set after each phase.
// Then a whole clip of a 1 MB article with 50 images (20-200 KB) from a
// loopback peer into a temporary notes folder, beside one curl process
// fetching the same 51 addresses (median of 5 each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "clip/html_to_markdown.h"
#include "clip/library_clip.h"
#include "clip/settings.h"
#include "core/linear_regex.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/web_site_peer.h"

namespace {

using quillora::bench::Clock;
using quillora::bench::median;
using quillora::bench::peak_mib;

std::string article() {
  std::string html = "<html><head><title>Bench</title></head><body><article><h1>Heading</h1>";
  int image = 0;
  while (html.size() < 1'000'000) {
    html += "<p>Paragraph text with <a href='/x'>a link</a>, <b>bold</b> words &amp; entities &#x41;.</p>\n";
    if (html.size() / 20'000 > static_cast<std::size_t>(image) && image < 50) {
      html += "<img data-src='https://img.example/i" + std::to_string(image++) + ".png' alt='fig'>";
    }
    if (html.size() % 7 == 0) html += "<table><tr><td>a</td><td>b</td></tr></table><ul><li>x</li></ul>";
  }
  return html + "</article></body></html>";
}

std::string hostile() {
  std::string html = "<meta content='" + std::string(3 << 20, 'x') + "'>";
  while (html.size() < 8 * 1024 * 1024) html += "<script <img src='https://x/ <div class='note-content'";
  return html.substr(0, 8 * 1024 * 1024);
}

template <class F>
double median_mb_s(const std::string& input, F&& f) {
  std::vector<double> rates;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    const auto out = f(input);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    rates.push_back(static_cast<double>(input.size()) / 1e6 / s);
    (void)out;
  }
  std::sort(rates.begin(), rates.end());
  return rates[2];
}

// The article page and its images on the peer; returns the 51 addresses.
std::vector<std::string> serve_clip_site(quillora::testing::WebSitePeer& web) {
  std::vector<std::string> urls;
  std::string html = "<html><head><title>Bench</title></head><body><article><h1>Heading</h1>";
  std::size_t image = 0;
  while (html.size() < 1'000'000) {
    html += "<p>Paragraph text with <a href='/x'>a link</a>, <b>bold</b> words &amp; entities &#x41;.</p>\n";
    if (html.size() / 20'000 > image && image < 50) {
      const std::string name = "i" + std::to_string(image) + ".png";
      web.image(name, quillora::testing::png_bytes(20'000 + image * 180'000 / 49));
      urls.push_back(web.image_url(name));
      html += "<img src='" + urls.back() + "' alt='fig'>";
      ++image;
    }
  }
  web.page("/article", html + "</article></body></html>");
  urls.insert(urls.begin(), web.at("blog.localhost", "/article"));
  return urls;
}

// A page of `count` images of the sizes a photo-heavy article carries
// (35 KB to 600 KB, taking turns); returns the page's address and the
// images' bytes.
std::pair<std::string, std::size_t> serve_image_page(quillora::testing::WebSitePeer& web, int count) {
  static constexpr std::size_t kSizes[] = {35'000, 80'000, 150'000, 250'000, 400'000, 600'000};
  std::string html = "<html><head><title>Photos</title></head><body><article><h1>Photos</h1>";
  std::size_t bytes = 0;
  for (int i = 0; i < count; ++i) {
    const std::string name = "p" + std::to_string(count) + "-" + std::to_string(i) + ".png";
    const std::size_t size = kSizes[i % std::size(kSizes)];
    web.image(name, quillora::testing::png_bytes(size));
    bytes += size;
    html += "<p>Caption " + std::to_string(i) + " with a few words of text.</p><img src='" + web.image_url(name) +
            "' alt='photo'>\n";
  }
  const std::string path = "/photos-" + std::to_string(count);
  web.page(path, html + "</article></body></html>");
  return {web.at("blog.localhost", path), bytes};
}

}  // namespace

int main() {
  using namespace quillora::clip;
  const auto convert = [](const std::string& s) { return web_clip_html_to_markdown(s); };
  static const quillora::linear_regex::LinearRegex tag(R"((?s)<[^>]+>)");
  const auto floor = [](const std::string& s) { return tag.replace_all(s, " "); };
  const std::string a = article();
  std::printf("article %.2f MB: convert %.1f MB/s, floor (one tag pattern pass) %.1f MB/s, peak %.0f MiB\n", a.size() / 1e6,
              median_mb_s(a, convert), median_mb_s(a, floor), peak_mib());
  const std::string h = hostile();
  std::printf("hostile %.2f MB: convert %.1f MB/s, floor (one tag pattern pass) %.1f MB/s, peak %.0f MiB\n", h.size() / 1e6,
              median_mb_s(h, convert), median_mb_s(h, floor), peak_mib());

  quillora::testing::WebSitePeer web;
  const std::vector<std::string> urls = serve_clip_site(web);
  quillora::testing::TempDir notes;
  std::vector<double> clip_times;
  std::vector<double> curl_times;
  for (int i = 0; i < 5; ++i) {
    ClipInput in;
    in.dir_path = notes.path();
    in.url = urls.front();
    in.title = "bench " + std::to_string(i);
    auto t0 = Clock::now();
    quillora::clip::clip_web_page_core(in, web.settings(), {});
    clip_times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

    std::vector<std::string> argv = {"curl", "-s", "--fail"};
    for (const auto& u : urls) {
      // curl resolves "*.localhost" itself; the peer routes by path alone.
      const auto host_end = u.find(':', 7);
      argv.push_back("http://127.0.0.1" + u.substr(host_end));
      argv.push_back("-o");
      argv.push_back("/dev/null");
    }
    t0 = Clock::now();
    auto child = quillora::platform::process::spawn({.argv = argv});
    const auto status = child.wait();
    curl_times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!status.success()) std::printf("curl failed\n");
  }
  const double clip = median(clip_times);
  const double curl = median(curl_times);
  std::printf("clip of 1 MB with 50 images: %.3f s, curl of the 51 addresses (floor) %.3f s, ratio %.2f, peak %.0f MiB\n",
              clip, curl, clip / curl, peak_mib());

  // The images' overall budget against pages of many images: the time on
  // loopback, and the transfer rate the page needs to fit the budget.
  for (const int count : {40, 80, 160}) {
    const auto [url, bytes] = serve_image_page(web, count);
    ClipInput in;
    in.dir_path = notes.path();
    in.url = url;
    in.title = "photos " + std::to_string(count);
    const auto t0 = Clock::now();
    quillora::clip::clip_web_page_core(in, web.settings(), {});
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const double budget = std::chrono::duration<double>(kImagesBudget).count();
    std::printf("clip of %d images, %.1f MB: %.3f s on loopback; the %.0f s budget holds it down to %.2f MB/s, "
                "or %.0f ms an image\n",
                count, bytes / 1e6, took, budget, bytes / 1e6 / budget, budget * 1000 / count);
  }
}
