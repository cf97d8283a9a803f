// onenote_import_bench: a OneNote section import against its floors.
//
//   onenote_import_bench
//
// The tests' Graph service double runs in a child process (so its bytes do
// not count in this process's resident set) and serves one section of 500
// pages of about 8 KB with four images each: 2,000 images of 20-200 KB of
// random bytes. In one run:
//   A  import_onenote_sections of that section into a fresh notes folder and
//      database;
//   B  the GETs that A sent, one after another, through one core/http client;
//   C  the notes A wrote, saved again through note_repository::save_note
//      into a second fresh folder and database, plus every resource file A
//      wrote, written again with fsync.
// Target: A - B at most 1.3 x C + 2 s; peak RSS of A under 150 MiB. Then a
// second section whose one page carries a 64 MiB attachment: the peak
// resident set it adds over the resident set before it, target at most 2.5 x
// its size.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "access/path_policy.h"
#include "bench_support.h"
#include "commands/file_commands_graph_import.h"
#include "core/http.h"
#include "db/database.h"
#include "library/note_repository.h"
#include "support/graph_service_peer.h"
#include "cloud_office/endpoints.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

using bench::read_text;
using bench::read_all;
using bench::write_all;

constexpr int kPages = 500;
constexpr int kImagesPerPage = 4;
constexpr std::uint64_t kLargeAttachment = 64ull << 20;
constexpr const char* kToken = "token-1";

struct PeerInfo {
  char root[128];
  char web_root[128];
  char ca[512];
};

std::string random_bytes(std::size_t n, std::mt19937_64& rng) {
  std::string s(n, '\0');
  for (std::size_t k = 0; k + 8 <= n; k += 8) {
    const std::uint64_t v = rng();
    std::memcpy(s.data() + k, &v, 8);
  }
  return s;
}

// About 8 KB of page text around the page's images.
std::string page_html(const testing::GraphServicePeer& peer, int page) {
  std::string html = "<html><head><title>Page " + std::to_string(page) + "</title></head><body>";
  int image = 0;
  for (int para = 0; html.size() < 8'000; ++para) {
    html += "<p>Paragraph " + std::to_string(para) +
            " of the page: <b>notes</b> on the quarterly plan, 会议记录与下一步安排, a "
            "<a href=\"https://example.com/ref\">reference</a> and a list.</p><ul><li>one</li><li>two</li></ul>\n";
    if (para % 4 == 1 && image < kImagesPerPage) {
      html += "<img src=\"" + peer.resource_url("img-" + std::to_string(page * kImagesPerPage + image++)) +
              "\" data-src-type=\"image/png\" width=\"640\">\n";
    }
  }
  while (image < kImagesPerPage)
    html += "<img src=\"" + peer.resource_url("img-" + std::to_string(page * kImagesPerPage + image++)) + "\">\n";
  return html + "</body></html>";
}

// The child: serves until its command pipe closes. "L" answers the request
// targets so far, one per line, after their length.
[[noreturn]] void serve(int commands, int replies) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  testing::GraphServicePeer peer(kToken);
  peer.page_size = 100;
  peer.set_collection("/me/onenote/notebooks", {Json{{"id", "nb1"}, {"displayName", "Work"}}});
  peer.set_collection("/me/onenote/sections",
                      {Json{{"id", "s1"}, {"displayName", "Bench"}, {"parentNotebook", {{"id", "nb1"}, {"displayName", "Work"}}}},
                       Json{{"id", "s2"}, {"displayName", "Large"}, {"parentNotebook", {{"id", "nb1"}, {"displayName", "Work"}}}}});
  std::vector<Json> pages;
  std::mt19937_64 rng(29);
  for (int p = 0; p < kPages; ++p) {
    const std::string id = "p" + std::to_string(p);
    pages.push_back(Json{{"id", id}, {"title", "Page " + std::to_string(p)}, {"level", 0}, {"order", p}});
    peer.set_page_html(id, page_html(peer, p));
    for (int i = 0; i < kImagesPerPage; ++i) {
      const std::size_t size = 20'000 + rng() % 180'001;
      peer.set_resource("img-" + std::to_string(p * kImagesPerPage + i), random_bytes(size, rng));
    }
  }
  peer.set_collection("/me/onenote/sections/s1/pages", std::move(pages));
  peer.set_collection("/me/onenote/sections/s2/pages",
                      {Json{{"id", "big"}, {"title", "Large"}, {"level", 0}, {"order", 0}}});
  peer.set_page_html("big", "<html><body><p>Large attachment</p><object data=\"" + peer.resource_url("large") +
                                "\" data-attachment=\"large.bin\" type=\"application/octet-stream\"></object>"
                                "</body></html>");
  peer.set_fault([](const testing::RecordedRequest& r) -> std::optional<testing::ScriptedResponse> {
    if (r.target.find("/resources/large/") == std::string::npos) return std::nullopt;
    testing::ScriptedResponse s;
    s.headers = {{"Content-Type", "application/octet-stream"}};
    s.filler_bytes = kLargeAttachment;
    return s;
  });

  const auto settings = peer.settings();
  PeerInfo info{};
  std::snprintf(info.root, sizeof info.root, "%s", peer.root().c_str());
  std::snprintf(info.web_root, sizeof info.web_root, "%s", peer.web_root().c_str());
  std::snprintf(info.ca, sizeof info.ca, "%s", settings.ca_file->c_str());
  if (!write_all(replies, &info, sizeof info)) std::_Exit(1);
  char command = 0;
  while (read_all(commands, &command, 1)) {
    if (command != 'L') continue;
    std::string list;
    for (const auto& r : peer.http().requests()) list += r.target + "\n";
    const std::uint64_t size = list.size();
    if (!write_all(replies, &size, sizeof size) || !write_all(replies, list.data(), list.size())) std::_Exit(1);
  }
  std::_Exit(0);
}

struct Library : bench::FreshLibrary {
  using FreshLibrary::FreshLibrary;
  exports::ImportSummary import(const std::string& section) {
    return exports::import_onenote_sections(exports::GraphImportContext{policy, *db, root, {}}, kToken, {section},
                                            "global");
  }
};

void print_summary(const char* what, const exports::ImportSummary& s) {
  std::printf("  %s: scanned %llu, imported %llu, attachments %llu, failed %zu\n", what,
              static_cast<unsigned long long>(s.scanned), static_cast<unsigned long long>(s.imported),
              static_cast<unsigned long long>(s.copiedAttachments), s.failed.size());
  if (!s.failed.empty()) std::printf("    first failure: %s: %s\n", s.failed[0].path.c_str(), s.failed[0].reason.c_str());
}

}  // namespace

int main() try {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    serve(to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  PeerInfo info{};
  if (!read_all(from_child[0], &info, sizeof info)) return 1;

  cloud_office::endpoints::Endpoints e;
  e.graph_global = info.root;
  e.graph_china = "https://127.0.0.2:1/v1.0";
  e.onenote_web = info.web_root;
  e.ca_file = std::string(info.ca);
  cloud_office::endpoints::set(e);

  const fs::path work = fs::temp_directory_path() / ("onenote-import-bench-" + std::to_string(::getpid()));
  std::printf("500 pages of about 8 KB, 2,000 images of 20-200 KB; load %s\n", bench::load_average().c_str());

  // A: the import end to end.
  Library a(work / "a");
  bench::reset_peak();
  exports::ImportSummary summary;
  const double time_a = bench::seconds([&] { summary = a.import("s1"); });
  const double peak_a = bench::peak_mib();
  print_summary("section", summary);

  // The GETs that A sent, as the peer recorded them.
  if (!write_all(to_child[1], "L", 1)) return 1;
  std::uint64_t size = 0;
  if (!read_all(from_child[0], &size, sizeof size)) return 1;
  std::string list(size, '\0');
  if (!read_all(from_child[0], list.data(), size)) return 1;
  std::vector<std::string> targets;
  for (std::size_t at = 0, nl; (nl = list.find('\n', at)) != std::string::npos; at = nl + 1)
    targets.push_back(list.substr(at, nl - at));

  // The 64 MiB attachment: the peak it adds over the resident set before it.
  bench::reset_peak();
  const double before_large = bench::resident_mib();
  const exports::ImportSummary large = a.import("s2");
  const double added = bench::peak_mib() - before_large;
  print_summary("64 MiB attachment", large);

  // B: A's GETs again, one after another, through one client.
  const std::string origin = std::string(info.root).substr(0, std::string(info.root).size() - 5);
  http::Client client;
  std::size_t body_bytes = 0;
  const double time_b = bench::seconds([&] {
    for (const auto& t : targets) {
      http::Request r;
      r.url = origin + t;
      r.headers = {{"Authorization", std::string("Bearer ") + kToken}};
      r.ca_file = std::string(info.ca);
      r.connect_timeout = std::chrono::milliseconds(15'000);
      r.idle_timeout = std::chrono::milliseconds(60'000);
      const http::Response got = client.send(r);
      if (got.status != 200) std::printf("  GET %s: %d\n", t.c_str(), got.status);
      body_bytes += got.body.size();
    }
  });
  std::printf("  B: %zu GETs, %.1f MiB of bodies\n", targets.size(), static_cast<double>(body_bytes) / (1 << 20));

  // C: the same notes through save_note, the same resource bytes with fsync.
  Library c(work / "c");
  double time_c = 0;
  std::size_t notes = 0, files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(a.root)) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), a.root);
    const fs::path target = c.root / rel;
    fs::create_directories(target.parent_path());
    if (rel.string().find("/Large/") != std::string::npos) continue;  // the 64 MiB section
    const std::string bytes = read_text(entry.path());
    if (rel.extension() == ".md") {
      auto& conn = *c.db->writer->connection;
      time_c += bench::seconds([&] { (void)note_repository::save_note(conn, target, bytes); });
      ++notes;
    } else {
      time_c += bench::seconds([&] {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !write_all(fd, bytes.data(), bytes.size()) || ::fsync(fd) != 0) std::printf("  write failed\n");
        ::close(fd);
      });
      ++files;
    }
  }
  std::printf("  C: %zu notes through save_note, %zu files with fsync\n", notes, files);

  ::close(to_child[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::error_code ec;
  fs::remove_all(work, ec);

  std::printf("A  import_onenote_sections   %7.3f s\n", time_a);
  std::printf("B  the same GETs             %7.3f s\n", time_b);
  std::printf("C  save_note + fsync writes  %7.3f s\n", time_c);
  std::printf("A - B %.3f s; target at most 1.3 x C + 2 = %.3f s\n", time_a - time_b, 1.3 * time_c + 2);
  std::printf("peak RSS of A %.1f MiB (target under 150)\n", peak_a);
  std::printf("64 MiB attachment adds %.1f MiB = %.2f x its size (target at most 2.5)\n", added, added / 64.0);
  std::printf("load %s\n", bench::load_average().c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "onenote_import_bench: %s\n", e.what());
  return 1;
}
