/*
 * Checks how the shell helpers start outside programs by handing them small shell scripts as the
 * opener and the D-Bus sender. Each script records its arguments in a log named after it, and the
 * tests poll for that log, because the script may still be running when the helper returns. A log
 * left from an earlier launch would be read as the next one's, so it has to be removed between
 * launches.
 */
#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/error.h"
#include "support/temp_dir.h"

namespace shell = quillora::platform::shell;
using namespace std::chrono_literals;

namespace {

// A stand-in program that writes its arguments, one per line, to `log` and exits with `code`.
std::string fake_program(const quillora::testing::TempDir& dir, const std::string& name, int code) {
  const auto path = dir / name;
  // The log is written under a .tmp name and then renamed, so a poller that sees the .log file
  // finds it complete.
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (dir / (name + ".log")).string()
                      << ".tmp\"\nmv \"" << (dir / (name + ".log")).string() << ".tmp\" \""
                      << (dir / (name + ".log")).string() << "\"\nexit " << code << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::string wait_for_log(const std::filesystem::path& log) {
  // Waits at most 200 times 10 ms, about two seconds. If the log never appears, the stream fails
  // to open and the result is an empty string.
  for (int i = 0; i < 200 && !std::filesystem::exists(log); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(log);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Shell, OpensTargetsAsSingleArguments) {
  quillora::testing::TempDir dir;
  const shell::Programs programs{.opener = fake_program(dir, "opener", 0)};
  struct Case {
    std::string target, argument;
  };
  // Shell metacharacters must arrive untouched in one argument. A target with a leading dash gets
  // ./ in front, so the opener cannot take it for an option.
  const Case cases[] = {
      {"https://example.test/a?b=1&c=$(reboot)", "https://example.test/a?b=1&c=$(reboot)"},
      {"/tmp/a file; rm -rf x", "/tmp/a file; rm -rf x"},
      {"--help", "./--help"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "opener.log");
    shell::open_path_or_url(c.target, programs);
    EXPECT_EQ(wait_for_log(dir / "opener.log"), c.argument + "\n");
  }
  EXPECT_THROW(shell::open_path_or_url("x", {.opener = (dir / "missing").string()}), quillora::Error);
}

TEST(Shell, RevealsThroughTheFileManagerElseOpensTheFolder) {
  quillora::testing::TempDir dir;
  const auto note = dir / "my notes" / "a#1.md";
  const shell::Programs via_bus{.opener = fake_program(dir, "opener", 0),
                                .dbus_send = fake_program(dir, "bus", 0)};
  shell::reveal_in_folder(note, via_bus);
  const std::string call = wait_for_log(dir / "bus.log");
  EXPECT_NE(call.find("org.freedesktop.FileManager1.ShowItems\n"), std::string::npos);
  EXPECT_NE(call.find("array:string:" + shell::file_uri(note) + "\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "opener.log"));

  // This sender exits with 1, which makes reveal_in_folder open the parent folder instead.
  const shell::Programs no_bus{.opener = via_bus.opener, .dbus_send = fake_program(dir, "nobus", 1)};
  shell::reveal_in_folder(note, no_bus);
  EXPECT_EQ(wait_for_log(dir / "opener.log"), (dir / "my notes").string() + "\n");

  EXPECT_EQ(shell::file_uri("/tmp/my notes/a#1%.md"), "file:///tmp/my%20notes/a%231%25.md");
}
