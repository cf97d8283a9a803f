// The verbs api and clip: the real `quillora api serve` in a temporary data
// folder on a free loopback port, and the clip verb against loopback pages.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "cli/dispatcher.h"
#include "local_api/local_api_server.h"
#include "handover/cli_database.h"
#include "clip/library_clip.h"
#include "core/http.h"
#include "core/json.h"
#include "support/cli_env.h"
#include "support/raw_client.h"
#include "support/web_site_peer.h"

extern char** environ;

namespace quillora::cli {

using handover::open_cli_database;
using local_api::bind_loopback;
namespace {

namespace fs = std::filesystem;
using testing::CliEnv;

constexpr std::string_view kToken = "serve-token";

// Binding port 0 lets the system choose an unused port; only its number outlives the call, for a
// server to bind afterwards. A failed bind gives 0.
std::uint16_t free_port() {
  auto listener = bind_loopback(0);
  return listener ? bound_port(*listener) : 0;
}

// `quillora api serve` in its own process group, stopped with the group.
class Serving {
 public:
  // Starts the program with its standard output on a pipe that first_line reads. If the pipe can't
  // be made, pid_ and out_ keep -1 and the destructor has nothing to stop or close.
  Serving(const std::vector<std::string>& extra_args, std::uint16_t port) : port_(port) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> args = {binary(), "api", "serve", "--port", std::to_string(port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // These pointers aim into the strings of args, so args must be complete before the loop and
    // outlive the spawn; posix_spawn needs the closing null.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"QUILLORA_API_TOKEN=" + std::string(kToken)};
    for (char** e = environ; *e; ++e) {
      // An inherited token is left out, so the child sees QUILLORA_API_TOKEN once, with the test's
      // value.
      if (!std::string_view(*e).starts_with("QUILLORA_API_TOKEN=")) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child lead a new group whose id is its own pid. That is what lets kill
    // signal -pid_ and reach the child's own children without hitting the test runner.
    posix_spawnattr_setpgroup(&attr, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    // The parent's write end is closed by now; otherwise a child that exits early would never give
    // end of file and first_line would wait its full time.
    out_ = fds[0];
  }
  ~Serving() {
    kill();
    if (out_ >= 0) ::close(out_);
  }
  // The first line, waited for at most 30 s.
  std::string first_line() {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      // End of file or an error ends the wait early, and the caller gets what came so far,
      // possibly an empty string.
      if (::read(out_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second call, such as the destructor's after an explicit kill, do nothing; the pid
    // has been reaped and may belong to another process.
    pid_ = -1;
  }
  http::Response send(std::string method, std::string path, std::string body = {}) const {
    http::Request r;
    r.method = std::move(method);
    r.url = "http://127.0.0.1:" + std::to_string(port_) + path;
    r.body = std::move(body);
    r.headers = {{"Authorization", "Bearer " + std::string(kToken)}, {"Content-Type", "application/json"}};
    r.timeout = std::chrono::seconds(20);
    return http::send(r);
  }

  static std::string binary() {
    const char* dir = std::getenv("QUILLORA_BINARY_DIR");
    return (fs::path(dir ? dir : ".") / "bin" / "cli" / "quillora").string();
  }

 private:
  std::uint16_t port_;
  pid_t pid_ = -1;
  int out_ = -1;
};

std::string article_body(const std::string& text) {
  Json body = {{"url", "https://example.org/killed"},
               {"title", "Kill test"},
               {"capture", {{"kind", "article"}, {"markdown", text}}}};
  return body.dump();
}

TEST(ApiVerb, ServePrintsItsLineAndServesTheNotesFolderWithTheEnvironmentToken) {
  CliEnv env;
  const std::uint16_t port = free_port();
  Serving serving({"--notes-dir", env.notes().string()}, port);
  EXPECT_EQ(serving.first_line(), "Quillora local API listening on http://127.0.0.1:" + std::to_string(port) + "\n");
  const auto health = serving.send("GET", "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(Json::parse(health.body)["port"], port);
  fs::create_directories(env.notes() / "Inbox");
  // Inbox was made after the server started, so a list taken at start would fail here. The other
  // folder is expected before any clip has been saved.
  EXPECT_EQ(Json::parse(serving.send("GET", "/v1/folders").body)["folders"], Json::parse(R"(["网页采集","Inbox"])"));
  const auto clip = serving.send("POST", "/v1/clips", article_body("# H\n\nThe clipped text."));
  ASSERT_EQ(clip.status, 201) << clip.body;
  EXPECT_TRUE(fs::exists(Json::parse(clip.body)["clip"]["file_path"].get<std::string>()));
}

TEST(ApiVerb, ServeWithoutNotesFolderAndOnATakenPort) {
  CliEnv env;
  const std::uint16_t port = free_port();
  Serving serving({}, port);
  ASSERT_FALSE(serving.first_line().empty());
  const auto folders = serving.send("GET", "/v1/folders");
  EXPECT_EQ(folders.status, 503);
  EXPECT_EQ(folders.body, R"({"error":"notes directory is not configured","ok":false})");
  // The first server still holds the port, so this second one must fail to bind; 98 is EADDRINUSE
  // on Linux.
  const testing::CliRun taken = env.run({"api", "serve", "--port", std::to_string(port)});
  EXPECT_EQ(taken.code, 1);
  EXPECT_EQ(taken.err, "Quillora CLI error: Address already in use (os error 98)\n");
  EXPECT_EQ(taken.out, "");
}

TEST(ApiVerb, TokenAndRotateToken) {
  CliEnv env;
  const auto token = env.run({"api", "token"});
  ASSERT_EQ(token.code, 0) << token.err;
  EXPECT_EQ(token.out.size(), 65u);
  // A repeated call must give the same token again, not a new one; rotate-token changes it, and
  // the next read must show the new value.
  EXPECT_EQ(env.run({"api", "token"}).out, token.out);
  const auto rotated = env.run({"api", "rotate-token"});
  EXPECT_NE(rotated.out, token.out);
  EXPECT_EQ(env.run({"api", "token"}).out, rotated.out);
}

TEST(InstallCliVerb, LinksOnceAndRefusesToReplaceAFile) {
  CliEnv env;
  const fs::path link = env.root() / "home" / ".local" / "bin" / "quillora";
  // The second round finds the link already in place and must succeed with the same output.
  for (int i = 0; i < 2; ++i) {
    const auto run = env.run({"install-cli"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Quillora CLI registered. Restart PowerShell if the command was not available before.\n");
  }
  EXPECT_EQ(fs::read_symlink(link), fs::path(Serving::binary()));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(link.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
  // The link must go first: opening it for writing would follow it and overwrite the program
  // itself.
  fs::remove(link);
  std::ofstream(link) << "mine";
  const auto refused = env.run({"install-cli"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "Quillora CLI error: " + link.string() + " exists and is not a link; it was left unchanged\n");
}

TEST(ApiVerb, AKillDuringASaveLeavesTheNoteWholeOrAbsent) {
  CliEnv env;
  // The marker ends a body of more than 200,000 characters, so a note cut off partway lacks it.
  const std::string text = "# Whole\n\n" + std::string(200000, 'w') + "\n\nEND-OF-CLIP";
  // The delays spread the kills from right after the request is sent to 15 ms later, each on a new
  // server over the same notes folder and data.
  for (int delay_ms : {0, 3, 15}) {
    const std::uint16_t port = free_port();
    Serving serving({"--notes-dir", env.notes().string()}, port);
    ASSERT_FALSE(serving.first_line().empty());
    testing::RawClient client(port);
    const std::string body = article_body(text);
    // No answer is read after this, so the kill can land while the save is still running.
    client.send("POST /v1/clips HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " +
                std::string(kToken) + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    serving.kill();
  }
  const fs::path folder = env.notes() / "网页采集";
  // A missing folder passes, since a save that left nothing behind is allowed, and leftovers
  // without the .md extension are not looked at.
  if (fs::exists(folder)) {
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().extension() != ".md") continue;
      EXPECT_NE(env.read(e.path()).find("END-OF-CLIP"), std::string::npos) << e.path();
    }
  }
  // The database opens and a restarted server saves again.
  EXPECT_NO_THROW(open_cli_database());
  const std::uint16_t port = free_port();
  Serving again({"--notes-dir", env.notes().string()}, port);
  ASSERT_FALSE(again.first_line().empty());
  EXPECT_EQ(again.send("POST", "/v1/clips", article_body("# After\n\nSaved after the kills.")).status, 201);
}

TEST(ClipVerb, ClipsAPageIndexesItAndQueuesRefreshThenOpen) {
  CliEnv env;
  testing::WebSitePeer web;
  web.page("/post", "<html><head><title>Loopback Post</title></head><body><article><p>" + std::string(120, 'p') +
                        " loopback article text.</p></article></body></html>");
  // The verb runs inside this process, so it can use these settings. They are reset before the
  // first ASSERT, whose early return would otherwise leave them in force for later tests.
  clip::set_web_clip_settings(std::make_shared<clip::ClipSettings>(web.settings()));
  const auto out = run({"clip", web.at("blog.localhost", "/post"), "--tags", "a, b", "--folder", "Web", "--open"});
  clip::set_web_clip_settings(nullptr);
  ASSERT_TRUE(out) << out.error();
  const Json answer = Json::parse(*out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"clipped_at", "id", "path", "source_url", "title", "word_count"}));
  EXPECT_TRUE(answer["word_count"].is_number());
  const fs::path note = answer["path"].get<std::string>();
  EXPECT_EQ(note.parent_path(), env.notes() / "Web");
  EXPECT_NE(env.read(note).find("loopback article text."), std::string::npos);

  auto conn = open_cli_database();
  // Looks the note up by the answered id, which shows the page was indexed and not just written to
  // disk.
  SQLite::Statement stmt(conn->sqlite(), "SELECT json_extract(metadata, '$.web_clip.source_url') FROM notes WHERE id = ?1");
  stmt.bind(1, answer["id"].get<std::string>());
  ASSERT_TRUE(stmt.executeStep());
  EXPECT_EQ(stmt.getColumn(0).getString(), answer["source_url"].get<std::string>());

  std::ifstream queue(env.data() / "pending-actions.jsonl");
  std::vector<std::string> actions;
  for (std::string line; std::getline(queue, line);) {
    const Json action = Json::parse(line);
    EXPECT_EQ(action["path"], note.string());
    actions.push_back(action["action"]);
  }
  // Order counts: the refresh is queued before the open.
  EXPECT_EQ(actions, (std::vector<std::string>{"refresh", "open"}));
}

}  // namespace
}  // namespace quillora::cli
