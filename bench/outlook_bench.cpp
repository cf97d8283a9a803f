// outlook_bench: Outlook notes sync rounds of 2,000 remote notes.
//
//   outlook_bench [CORPUS]     (or QUILLORA_BENCH_CORPUS; default /tmp/links-corpus-2k)
//
// The tests' Outlook Graph double runs in a child process (its bytes do not
// count in this process's resident set), forked before any thread, and holds
// 2,000 notes of 1-4 KiB of text mixed from the corpus's Latin and CJK
// paragraphs (a make-corpus folder); every tenth note carries one inline
// image attachment of 16-64 KiB. For the notes channel and then the mail
// channel, each into its own fresh notes folder and database: a first round,
// then an unchanged round. The round is the one run_outlook_sync drives
// (credentials loaded, a Graph session, sync_notes_channel or
// sync_mail_notes_channel under the Outlook-notes lock and the yield rule);
// the bench builds the session itself so that its step hooks can time each
// network wait: from releasing the local operation lock before a request to
// taking it again after the reply (the request, its repeats and the reply's
// JSON parsing). Per round: wall time, the client's waits, wall minus waits,
// the double's service time (request read to response written), requests by
// kind from the double's log, response bytes, and the growth of the peak
// resident set over the resident set before the round (each phase starts with
// malloc_trim, so heap an earlier phase freed does not count). Right after the
// first notes round, under the same load, its Markdown files are saved again
// through note_repository::save_note into a fresh folder and database, timed
// call by call, with its own growth: the floor.
// Targets: the unchanged notes round sends one delta request per page and no
// note, body or attachment read; the first notes round's time outside the
// waits is at most 2 x the save_note floor; the peak resident set grows by at
// most 64 MiB.
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "access/path_policy.h"
#include "bench_support.h"
#include "core/base64.h"
#include "db/database.h"
#include "library/note_repository.h"
#include "lock/secret.h"
#include "support/outlook_graph_peer.h"
#include "support/tls_certs.h"
#include "cloud_office/endpoints.h"
#include "cloud_office/credentials.h"
#include "sync/outlook_notes/note_files.h"
#include "sync/outlook_notes/oauth.h"
#include "sync/outlook_notes/reconcile.h"
#include "sync/outlook_notes/round.h"
#include "sync/outlook_notes/store.h"

namespace fs = std::filesystem;
namespace on = quillora::sync::outlook_notes;
using namespace quillora;

namespace {

using bench::read_text;
using bench::read_all;
using bench::write_all;

constexpr int kNotes = 2000;
constexpr const char* kToken = "token-1";
constexpr const char* kAccount = "bench-account";
constexpr const char* kEmail = "bench@example.com";

// The corpus's paragraphs (headings and blank lines dropped), Latin and CJK
// apart: a paragraph is CJK when a third of its bytes are not ASCII.
struct Paragraphs {
  std::vector<std::string> latin, cjk, titles;
};

Paragraphs read_corpus(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  Paragraphs out;
  for (const auto& f : files) {
    const std::string text = read_text(f);
    std::string para;
    const auto flush = [&] {
      if (para.empty()) return;
      std::size_t high = 0;
      for (unsigned char c : para) high += c >= 0x80;
      (high * 3 >= para.size() ? out.cjk : out.latin).push_back(std::move(para));
      para.clear();
    };
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      const std::string line = text.substr(at, nl - at);
      at = nl + 1;
      if (line.starts_with("# ")) {
        out.titles.push_back(line.substr(2));
      } else if (line.empty() || line.starts_with('#')) {
        flush();
      } else {
        if (!para.empty()) para += '\n';
        para += line;
      }
    }
    flush();
  }
  return out;
}

std::string escape_html(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// At most n bytes of s, cut at a UTF-8 character boundary.
std::string cut_utf8(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

struct RemoteNote {
  std::string subject, html;
  std::vector<Json> attachments;
  std::size_t text_bytes = 0;
};

// Note i: 1-4 KiB of text, Latin and CJK paragraphs taking turns, one
// paragraph per line break; every tenth note with an image.
RemoteNote make_note(const Paragraphs& corpus, int i, std::mt19937_64& rng) {
  RemoteNote n;
  n.subject = corpus.titles[static_cast<std::size_t>(i) % corpus.titles.size()];
  const std::size_t size = 1024 + rng() % (3 * 1024 + 1);
  std::string body = "<html><body>";
  std::size_t text = 0;
  for (int k = 0; text < size; ++k) {
    const auto& pool = k % 2 == 0 ? corpus.latin : corpus.cjk;
    std::string para = cut_utf8(pool[rng() % pool.size()], size - text);
    if (para.empty()) break;
    text += para.size();
    std::string html;
    for (char c : escape_html(para)) html += c == '\n' ? std::string("<br>") : std::string(1, c);
    body += "<p>" + html + "</p>";
  }
  n.text_bytes = text;
  if (i % 10 == 0) {
    const std::string cid = "image-" + std::to_string(i);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
    const std::size_t bytes = 16 * 1024 + rng() % (48 * 1024 + 1);
    while (png.size() < bytes) png += static_cast<char>(rng());
    body += "<p><img src=\"cid:" + cid + "\"></p>";
    n.attachments.push_back(Json{{"id", "att-1"},
                                 {"name", "image.png"},
                                 {"contentType", "image/png"},
                                 {"contentId", cid},
                                 {"contentBytes", base64::encode(png)}});
  }
  n.html = body + "</body></html>";
  return n;
}

// Removes the work folder when the run ends, also by an exception.
struct Cleanup {
  fs::path dir;
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

struct PeerInfo {
  char base[128];
  std::uint64_t notes;
  std::uint64_t text_bytes;
  std::uint64_t images;
};

struct Served {
  std::uint64_t requests = 0, busy_ns = 0, bytes = 0, log_size = 0;
};

// The child: builds the notes, then serves until its command pipe closes.
// "S" answers the double's counters and its log since the last "S".
[[noreturn]] void serve(const fs::path& corpus_dir, const fs::path& ca_file, int commands, int replies) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  const Paragraphs corpus = read_corpus(corpus_dir);
  if (corpus.latin.empty() || corpus.cjk.empty() || corpus.titles.empty()) {
    std::fprintf(stderr, "outlook_bench: %s holds no Latin and CJK notes (build one with make-corpus)\n",
                 corpus_dir.c_str());
    std::_Exit(2);
  }
  const auto certs = testing::make_test_certificates();
  std::ofstream(ca_file) << certs.ca_pem;
  testing::OutlookGraphPeer peer(certs, kToken, std::chrono::hours(2));
  peer.page_size = 100;
  PeerInfo info{};
  std::mt19937_64 rng(30);
  for (int i = 0; i < kNotes; ++i) {
    RemoteNote n = make_note(corpus, i, rng);
    info.text_bytes += n.text_bytes;
    info.images += n.attachments.size();
    peer.put_note(n.subject, n.html, std::move(n.attachments));
  }
  info.notes = kNotes;
  std::snprintf(info.base, sizeof info.base, "%s", peer.graph_base().c_str());
  if (!write_all(replies, &info, sizeof info)) std::_Exit(1);
  char command = 0;
  while (read_all(commands, &command, 1)) {
    if (command != 'S') continue;
    const auto stats = peer.http().served();
    std::string log;
    for (const auto& line : peer.log()) log += line + "\n";
    peer.clear_log();
    const Served s{stats.requests, static_cast<std::uint64_t>(stats.busy.count()), stats.bytes_sent, log.size()};
    if (!write_all(replies, &s, sizeof s) || !write_all(replies, log.data(), log.size())) std::_Exit(1);
  }
  std::_Exit(0);
}

struct Child {
  pid_t pid = -1;
  int to = -1, from = -1;

  // The counters so far and the log lines since the last call.
  std::pair<Served, std::vector<std::string>> served() const {
    Served s;
    if (!write_all(to, "S", 1) || !read_all(from, &s, sizeof s)) throw std::runtime_error("the double stopped");
    std::string log(s.log_size, '\0');
    if (!read_all(from, log.data(), log.size())) throw std::runtime_error("the double stopped");
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(log.substr(at, nl - at));
    return {s, lines};
  }
};

using Library = bench::FreshLibrary;

// "GET /v1.0/me/notes/x?..." as the kind of request it is.
std::string kind_of(const std::string& line) {
  const std::size_t space = line.find(' ');
  const std::string method = line.substr(0, space);
  std::string path = line.substr(space + 1);
  path = path.substr(0, path.find('?'));
  std::vector<std::string> seg;
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t next = path.find('/', at);
    if (next == std::string::npos) next = path.size();
    seg.push_back(path.substr(at, next - at));
    at = next + 1;
  }
  if (method != "GET") return method;
  std::size_t rest = 0;
  if (seg.size() >= 3 && seg[2] == "notes") {
    if (seg.size() >= 4 && seg[3] == "delta") return "delta";
    rest = seg.size() - 3;
  } else if (seg.size() >= 4 && seg[2].starts_with("mailFolders")) {
    const auto m = std::find(seg.begin(), seg.end(), "messages");
    if (m == seg.end()) return "other";
    rest = static_cast<std::size_t>(seg.end() - m - 1);
  } else {
    return "other";
  }
  return rest == 0 ? "listing" : rest == 1 ? "note read" : "attachment read";
}

struct RoundFigures {
  double wall = 0, waits = 0, busy = 0;
  double growth = 0;                  // peak resident set over the resident set before the round
  double anon_mib = 0, file_mib = 0;  // the resident set after the round: heap and mapped files
  std::size_t waited_requests = 0;
  Served served;
  std::map<std::string, std::size_t> kinds;
  on::SyncSummary summary;
};

// Hands heap that an earlier phase freed back to the system, so that it does
// not count in the next one, and lowers the peak; the resident set then.
double begin_phase() {
  ::malloc_trim(0);
  bench::reset_peak();
  return bench::resident_mib();
}

// One round as run_outlook_sync runs it, its network waits timed at the
// session's step hooks.
RoundFigures run_round(Library& lib, bool mail, const Child& child) {
  RoundFigures f;
  const Served before = child.served().first;
  const double start_mib = begin_phase();
  const auto start = bench::Clock::now();
  {
    std::lock_guard outlook(on::outlook_notes_lock());
    on::RoundYield yield{std::stop_token{}};
    if (auto refused = yield.enter()) throw std::runtime_error(*refused);
    auto loaded = cloud_office::load_outlook_credentials();
    if (!loaded || !*loaded) throw std::runtime_error("no credentials");
    const cloud_office::Credentials credentials = **loaded;
    const std::string key = on::outlook_account_key(credentials.backend, credentials.account_id);
    const std::string scope = on::outlook_state_scope(key, lib.root);
    auto session = cloud_office::open_graph_session(
        credentials,
        [](cloud_office::Credentials held, std::stop_token stop) {
          return on::refresh_outlook_token(std::move(held), stop);
        },
        cloud_office::check_channel_permission);
    if (!session) throw std::runtime_error(session.error());
    bench::Clock::time_point left;
    session->stop = yield.token();
    session->leave_step = [&] {
      yield.leave();
      left = bench::Clock::now();
    };
    session->enter_step = [&] {
      f.waits += bench::seconds_since(left);
      ++f.waited_requests;
      return yield.enter();
    };
    on::OutlookRoundContext context{scope, on::outlook_local_folder(lib.root, key, credentials.email), lib.root,
                                    &*session, lib.db.get(), &lib.policy};
    auto result = mail ? on::sync_mail_notes_channel(context, false) : on::sync_notes_channel(context);
    if (!result) throw std::runtime_error("round failed: " + result.error());
    f.summary = *result;
  }
  f.wall = bench::seconds_since(start);
  f.growth = bench::peak_mib() - start_mib;
  f.anon_mib = bench::status_mib("RssAnon:");
  f.file_mib = bench::status_mib("RssFile:");
  const auto [after, log] = child.served();
  f.served = {after.requests - before.requests, after.busy_ns - before.busy_ns, after.bytes - before.bytes, 0};
  f.busy = static_cast<double>(f.served.busy_ns) / 1e9;
  for (const auto& line : log) ++f.kinds[kind_of(line)];
  return f;
}

struct FloorFigures {
  double seconds = 0, growth = 0, anon_mib = 0, file_mib = 0, database_mib = 0;
  std::size_t saved = 0;
};

// The Markdown files below notes_root (hidden folders left out) saved again
// through save_note into a fresh library at the same places, each call timed.
FloorFigures run_floor(const fs::path& notes_root, const fs::path& dir) {
  FloorFigures f;
  Library lib(dir);
  const double start_mib = begin_phase();
  for (const auto& entry : fs::recursive_directory_iterator(notes_root)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".md") continue;
    const fs::path rel = fs::relative(entry.path(), notes_root);
    if (rel.string().find("/.") != std::string::npos) continue;
    const fs::path target = lib.root / rel;
    fs::create_directories(target.parent_path());
    const std::string bytes = read_text(entry.path());
    auto& conn = *lib.db->writer->connection;
    f.seconds += bench::seconds([&] { (void)note_repository::save_note(conn, target, bytes); });
    ++f.saved;
  }
  f.growth = bench::peak_mib() - start_mib;
  f.anon_mib = bench::status_mib("RssAnon:");
  f.file_mib = bench::status_mib("RssFile:");
  f.database_mib = lib.database_mib();
  return f;
}

void save_credentials(const std::string& backend) {
  cloud_office::Credentials c;
  c.backend = backend;
  c.client_id = "00000000-0000-0000-0000-00000000000a";
  c.account_id = kAccount;
  c.email = kEmail;
  c.access_token = kToken;
  c.refresh_token = "refresh-1";
  c.expires_at = static_cast<std::int64_t>(std::time(nullptr)) + 6 * 3600;
  c.granted_permissions = std::vector<std::string>{backend == "notes" ? "ShortNotes.ReadWrite" : "Mail.ReadWrite"};
  if (auto saved = cloud_office::save_outlook_credentials(c); !saved) throw std::runtime_error(saved.error());
}

void print_round(const char* name, const RoundFigures& f) {
  std::printf("%-22s wall %7.3f s  waits %7.3f s (%zu)  outside %7.3f s  served %6.3f s  %5llu requests = %.2f/note  "
              "%6.2f MiB (%llu B) sent  peak +%.1f MiB\n",
              name, f.wall, f.waits, f.waited_requests, f.wall - f.waits, f.busy,
              static_cast<unsigned long long>(f.served.requests), static_cast<double>(f.served.requests) / kNotes,
              static_cast<double>(f.served.bytes) / (1 << 20), static_cast<unsigned long long>(f.served.bytes), f.growth);
  std::printf("%-22s downloaded %llu, uploaded %llu, deleted %llu/%llu, conflicts %zu;", "",
              static_cast<unsigned long long>(f.summary.downloaded), static_cast<unsigned long long>(f.summary.uploaded),
              static_cast<unsigned long long>(f.summary.deleted_local),
              static_cast<unsigned long long>(f.summary.deleted_remote), f.summary.conflicts.size());
  for (const auto& [kind, n] : f.kinds) std::printf(" %s %zu", kind.c_str(), n);
  std::printf("; resident after: heap %.1f MiB, mapped files %.1f MiB\n", f.anon_mib, f.file_mib);
}

std::size_t count(const RoundFigures& f, const std::string& kind) {
  const auto it = f.kinds.find(kind);
  return it == f.kinds.end() ? 0 : it->second;
}

}  // namespace

int main(int argc, char** argv) try {
  const char* env = std::getenv("QUILLORA_BENCH_CORPUS");
  const fs::path corpus = argc > 1 ? fs::path(argv[1]) : env ? fs::path(env) : fs::path("/tmp/links-corpus-2k");
  if (!fs::is_directory(corpus)) {
    std::fprintf(stderr, "outlook_bench: no corpus at %s (make-corpus --out DIR --notes 2000)\n", corpus.c_str());
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("outlook-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "secrets");
  fs::permissions(work / "secrets", fs::perms::owner_all, fs::perm_options::replace);
  const fs::path ca_file = work / "ca.pem";
  const Cleanup cleanup{work};

  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    serve(corpus, ca_file, to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const Child child{pid, to_child[1], from_child[0]};
  PeerInfo info{};
  if (!read_all(child.from, &info, sizeof info)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return 1;
  }
  const double start_mib = bench::resident_mib();
  secret::set_secret_dir(work / "secrets");
  cloud_office::endpoints::Endpoints e;
  e.graph_global = info.base;
  e.identity_global = "https://127.0.0.1:1";
  e.ca_file = ca_file.string();
  cloud_office::endpoints::set(e);

  std::printf("%llu remote notes, %.1f MiB of text (%.0f bytes a note), %llu with an image; corpus %s\n",
              static_cast<unsigned long long>(info.notes), static_cast<double>(info.text_bytes) / (1 << 20),
              static_cast<double>(info.text_bytes) / static_cast<double>(info.notes),
              static_cast<unsigned long long>(info.images), corpus.c_str());
  std::printf("load at start %s; resident set at start %.1f MiB (heap %.1f, mapped files %.1f)\n",
              bench::load_average().c_str(), start_mib, bench::status_mib("RssAnon:"), bench::status_mib("RssFile:"));

  // Each channel into its own library, closed (its mappings and caches let
  // go) before the next one starts.
  save_credentials("notes");
  RoundFigures notes_first, notes_again, mail_first, mail_again;
  FloorFigures save_floor;
  {
    Library lib(work / "notes-channel");
    notes_first = run_round(lib, false, child);
    print_round("notes, first round", notes_first);
    // The floor at once, under the same load as the round.
    save_floor = run_floor(lib.root, work / "floor");
    std::printf("floor: %zu save_note calls of the first round's notes %.3f s; peak +%.1f MiB; resident after: heap "
                "%.1f MiB, mapped files %.1f MiB; database %.1f MiB\n",
                save_floor.saved, save_floor.seconds, save_floor.growth, save_floor.anon_mib, save_floor.file_mib,
                save_floor.database_mib);
    notes_again = run_round(lib, false, child);
    print_round("notes, unchanged round", notes_again);
    std::printf("database %.1f MiB; load %s\n", lib.database_mib(), bench::load_average().c_str());
  }
  save_credentials("mail_notes");
  {
    Library lib(work / "mail-channel");
    mail_first = run_round(lib, true, child);
    print_round("mail, first round", mail_first);
    mail_again = run_round(lib, true, child);
    print_round("mail, unchanged round", mail_again);
    std::printf("database %.1f MiB; load %s\n", lib.database_mib(), bench::load_average().c_str());
  }

  ::close(child.to);
  int status = 0;
  ::waitpid(pid, &status, 0);

  const double outside = notes_first.wall - notes_first.waits;
  std::printf("\nnotes first round outside the waits %.3f s; target at most 2 x floor = %.3f s (%s)\n", outside,
              2 * save_floor.seconds, outside <= 2 * save_floor.seconds ? "met" : "missed");
  const std::size_t reads = count(notes_again, "note read") + count(notes_again, "attachment read") +
                            count(notes_again, "listing");
  const std::size_t writes = notes_again.served.requests - count(notes_again, "delta") - reads -
                             count(notes_again, "other");
  std::printf("notes unchanged round: %zu delta requests, %zu note/body/attachment reads, %zu writes (%s)\n",
              count(notes_again, "delta"), reads, writes, reads == 0 && writes == 0 ? "met" : "missed");
  std::printf("mail rounds: %.2f and %.2f requests a note (reads every note in full; no target)\n",
              static_cast<double>(mail_first.served.requests) / kNotes,
              static_cast<double>(mail_again.served.requests) / kNotes);
  double peak = 0;
  for (const auto* f : {&notes_first, &notes_again, &mail_first, &mail_again}) peak = std::max(peak, f->growth);
  std::printf("largest growth of the peak resident set over a round's start: %.1f MiB (target at most 64: %s); "
              "the save_note floor's %.1f MiB\n",
              peak, peak <= 64 ? "met" : "missed", save_floor.growth);
  std::printf("load at end %s\n", bench::load_average().c_str());
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "outlook_bench: %s\n", e.what());
  return 1;
}
