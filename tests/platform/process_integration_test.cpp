/*
 * Starts real programs through the process module and checks how they end, what environment and
 * standard streams they get, and how they are stopped. Scripts write files into a temporary folder
 * when the test needs more than an exit status from them.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace process = quillora::platform::process;
using namespace std::chrono_literals;

namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

process::Child shell(const std::string& script, const std::filesystem::path& dir = "/") {
  return process::spawn({.argv = {"/bin/sh", "-c", script}, .working_dir = dir});
}

}  // namespace

TEST(Process, ReportsExitCodesAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
  };
  // Code and signal exclude each other: a normal exit leaves the signal empty, a fatal signal
  // leaves the code empty. $$ is the shell itself, so it dies by its own SIGTERM.
  const Case cases[] = {{"exit 0", 0, {}}, {"exit 3", 3, {}}, {"kill -TERM $$", {}, SIGTERM}};
  for (const auto& c : cases) {
    auto child = shell(c.script);
    const auto status = child.wait_for(5s);
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
  }
  try {
    process::spawn({.argv = {"/no/such/program"}});
    FAIL();
  } catch (const quillora::Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

TEST(Process, RunsWithNullStdioMinimalEnvironmentAndWorkingDir) {
  quillora::testing::TempDir dir;
  quillora::testing::ScopedEnv env("QUILLORA_TEST_SECRET", "s3cret");
  // cat finishes only because its input is at end of file at once. $$ is the shell's pid, so
  // readlink shows where the shell's own stderr goes.
  auto child = process::spawn({.argv = {"/bin/sh", "-c", "env > env.txt; cat > in.txt; readlink /proc/$$/fd/2 > out.txt"},
                               .working_dir = dir.path(),
                               .extra_env = {{"QUILLORA_EXTRA", "1"}}});
  ASSERT_TRUE(child.wait_for(5s).value().success());
  const std::string environment = read_file(dir / "env.txt");
  EXPECT_EQ(environment.find("QUILLORA_TEST_SECRET"), std::string::npos);
  EXPECT_NE(environment.find("QUILLORA_EXTRA=1"), std::string::npos);
  EXPECT_NE(environment.find("PATH="), std::string::npos);
  EXPECT_EQ(read_file(dir / "in.txt"), "");
  EXPECT_EQ(read_file(dir / "out.txt"), "/dev/null\n");
}

TEST(Process, TimeOutStopAndGroupKill) {
  quillora::testing::TempDir dir;
  auto child = shell("sleep 30 & echo $! > grandchild.txt; wait", dir.path());
  EXPECT_FALSE(child.wait_for(200ms).has_value());
  std::stop_source stop;
  stop.request_stop();
  const auto start = std::chrono::steady_clock::now();
  // The stop was requested beforehand, so the wait must return at once instead of using its 10
  // seconds.
  EXPECT_FALSE(child.wait_for(10s, stop.get_token()).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  pid_t grandchild = 0;
  for (int i = 0; i < 100 && grandchild == 0; ++i) {
    std::ifstream(dir / "grandchild.txt") >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_GT(grandchild, 0);
  child.kill_group();
  EXPECT_EQ(child.wait().signal, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 only probes whether the pid exists. A killed process keeps its pid until it is
    // reaped, which is not this test's job for a grandchild, hence the polling for up to two
    // seconds.
    gone = ::kill(grandchild, 0) != 0;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, DestroyingARunningChildKillsIt) {
  pid_t pid = 0;
  {
    auto child = shell("sleep 30");
    pid = child.pid();
  }
  // An unreaped child would still answer this probe, so the destructor must have both killed and
  // reaped it.
  EXPECT_NE(::kill(pid, 0), 0);
}
