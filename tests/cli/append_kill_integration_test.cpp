// `quillora append` killed the moment its answer arrives: the appended text
// and the note's row are both there, and the row's fingerprint matches the
// file, so the next folder pass has nothing to read again.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdlib>

#include "support/cli_env.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using quillora::testing::CliEnv;

// Runs the program with its output on a pipe, reads until the answer's last
// line, then kills it; gives what it wrote.
std::string run_and_kill_on_answer(const std::vector<std::string>& args) {
  const char* dir = std::getenv("QUILLORA_BINARY_DIR");
  if (dir == nullptr) throw std::runtime_error("QUILLORA_BINARY_DIR is not set");
  const std::string program = (fs::path(dir) / "bin" / "cli" / "quillora").string();
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn failed");
  }
  std::string answer;
  char buffer[4096];
  while (!answer.ends_with("}\n")) {
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  return answer;
}

std::int64_t modified_ns(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST(AppendKillTest, TextAndRowSurviveAKillRightAfterTheAnswer) {
  CliEnv env;
  env.write_note("d/n.md", "# N\n");
  for (int i = 0; i < 20; ++i) env.write_note("d/other" + std::to_string(i) + ".md", "# O\n");
  ASSERT_EQ(env.run({"status"}).code, 0);
  const fs::path note = env.notes() / "d" / "n.md";
  std::string expected = "# N\n";
  for (int i = 0; i < 4; ++i) {
    const std::string line = "line " + std::to_string(i);
    const std::string answer = run_and_kill_on_answer({"append", "d/n.md", line});
    ASSERT_NE(answer.find("\"title\": \"n\""), std::string::npos) << answer;
    expected += "\n" + line + "\n";
    EXPECT_EQ(env.read(note), expected);

    SQLite::Database db((env.data() / "quillora.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement row(db, "SELECT content FROM notes WHERE file_path LIKE '%/d/n.md'");
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getString(), expected);
    SQLite::Statement print(db, "SELECT file_size, modified_ns FROM note_index_state WHERE rel_path = 'd/n.md'");
    ASSERT_TRUE(print.executeStep());
    EXPECT_EQ(print.getColumn(0).getInt64(), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(print.getColumn(1).getInt64(), modified_ns(note));
  }
  // No side file of the writes is left behind.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(env.notes() / "d")) files += entry.is_regular_file();
  EXPECT_EQ(files, 21U);
}

}  // namespace
