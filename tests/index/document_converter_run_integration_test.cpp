// The converter contract, driven through run_converter and verify_conversion
// with a fake converter whose fault each case picks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/hash.h"
#include "index/document_converter_run.h"
#include "index/document_sources.h"
#include "support/document_fixtures.h"
#include "support/document_import_fixture.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;
namespace di = document_import;
using ::testing::HasSubstr;
using ::testing::Not;

// True once the process is gone or a zombie.
bool process_ended(pid_t pid) {
  // Polls up to 100 times, 20 ms apart, for about two seconds, since a killed process may take a
  // moment to disappear.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!stat || !std::getline(stat, all)) return true;
    // The process name stands in parentheses and may itself contain blanks or a closing one, so
    // the last one is searched for. The state letter follows two places on: in "42 (sleep) Z" the
    // parenthesis is at 9 and the Z at 11.
    const auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class ConverterRun : public ::testing::Test {
 protected:
  ConverterRun() {
    fs::create_directories(dir / "docs");
    // The bytes need not form a real document, because the fake converter does not parse them and
    // the source check only asks whether the copy has changed.
    write_file(dir / "docs" / "report.docx", "PK fake document bytes");
    request = di::prepare_source(dir / "library", dir / "work", dir / "docs" / "report.docx");
  }

  // Installs the script and runs the converter on the request.
  std::string run_with(const std::string& body, std::chrono::milliseconds limit = di::kConverterTimeLimit) {
    // Installs the script anew on each call, so one test can run several scripts against the same
    // request. The result is the thrown text, or "<no error>" when the run succeeds.
    install_fake_converter(dir / "res", body);
    return thrown_text([&] { (void)di::run_converter(*request, di::converter_path(dir / "res"), limit); });
  }

  // $4 is the path after --output; $2 is the source copy and $6 the assets folder. Printing with
  // '%s' keeps percent signs and backslashes in the JSON as they are.
  std::string writes_result(const std::string& json) { return "printf '%s' " + shell_quote(json) + " > \"$4\""; }

  // Declared before the request, so it is destroyed after it; the request can still remove its
  // working folder inside this one.
  TempDir dir;
  di::SharedRequest request;
};

TEST_F(ConverterRun, FaultsOfTheConverterAreReportedWithTheirTexts) {
  struct Case {
    const char* label;
    std::string body;
    std::string expected;
  };
  const std::string ok_md = "# Title\n";
  // The cases share one request and its folder. The case without a result runs before any script
  // has written one, and the changed source copy comes last because the change would stay for
  // later cases. The oversize file has 9,437,185 bytes, one more than the limit.
  const std::vector<Case> cases{
      {"non-zero exit", "exit 3", std::string(di::kConverterFailed)},
      {"killed by a signal", "kill -9 $$", std::string(di::kConverterFailed)},
      {"exit 0 without result.json", "exit 0", "No such file or directory (os error 2)"},
      {"protocol 2, even with an error", writes_result(result_json(ok_md, "[]", "\"旧版错误\"", "0.1.8", 2)),
       std::string(di::kVersionMismatch)},
      {"other engine", writes_result(result_json(ok_md, "[]", "null", "0.1.9")), std::string(di::kVersionMismatch)},
      {"converter's own reason", writes_result(result_json(ok_md, "[]", "\"文档已加密\"")), "文档已加密"},
      {"not JSON", writes_result("not json"), std::string(di::kResultUnreadable)},
      {"duplicate key", writes_result(R"({"engineVersion":"0.1.8","engineVersion":"0.1.8","protocolVersion":1})"),
       std::string(di::kResultUnreadable)},
      {"missing protocolVersion", writes_result(R"({"engineVersion":"0.1.8","markdown":"x"})"),
       std::string(di::kResultUnreadable)},
      {"blank Markdown", writes_result(result_json(" \t\n\u3000")), std::string(di::kContentEmptyOrTooLarge)},
      {"oversize result.json", "head -c 9437185 /dev/zero > \"$4\"", std::string(di::kResultTooLarge)},
      {"asset never written",
       writes_result(result_json(ok_md, R"([{"name":"image-1.png","sha256":"00","size":1}])")),
       "No such file or directory (os error 2)"},
      {"source copy changed", "echo changed >> \"$2\"; " + writes_result(result_json(ok_md)),
       std::string(di::kSourceChanged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run_with(c.body), c.expected);
    EXPECT_FALSE(request->stored_conversion());
  }
}

TEST_F(ConverterRun, ResultOfExactlyTheLimitIsReadAndAVerifiedResultIsStored) {
  // Trailing blanks bring the JSON text to exactly 9,437,184 bytes.
  const std::string image = "picture bytes";
  // Hash and size are taken from the bytes that the script will write, so the asset passes
  // verification.
  const std::string assets = R"([{"name":"image-1.png","sha256":")" + hash::sha256_hex(image) +
                             R"(","size":)" + std::to_string(image.size()) + "}]";
  const std::string full = result_json("# Title\n![](quillora-document-asset/image-1.png)\n", assets, "null",
                                       "0.1.8", 1, R"(["w1"])");
  // Blanks after the closing brace are valid JSON, so the padding changes the length but not the
  // content.
  const std::string padded = full + std::string(di::kMaxResultBytes - full.size(), ' ');
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script copies it.
  std::ofstream(dir / "result.in", std::ios::binary) << padded;
  EXPECT_EQ(run_with("mkdir -p \"$6\" && printf '%s' " + shell_quote(image) + " > \"$6/image-1.png\" && cat " +
                     shell_quote((dir / "result.in").string()) + " > \"$4\""),
            "<no error>");
  const auto stored = request->stored_conversion();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->assets.size(), 1u);
  EXPECT_EQ(stored->warnings, std::vector<std::string>{"w1"});
  // Confirms that the file read was exactly at the limit, without which the test would not show
  // that the limit is inclusive.
  EXPECT_EQ(fs::file_size(request->working_folder / "result.json"), di::kMaxResultBytes);
}

TEST_F(ConverterRun, ConverterGetsTheContractArgumentsItsOwnFolderAndNoSecrets) {
  ::setenv("QUILLORA_API_TOKEN", "secret-token", 1);
  ::setenv("DEEPSEEK_API_KEY", "secret-key", 1);
  // The script writes to relative names, so the files appear in the working folder only if the
  // converter was started there.
  const std::string body = "pwd > args.txt; for a in \"$@\"; do echo \"$a\" >> args.txt; done; env > env.txt; " +
                           writes_result(result_json("# ok\n"));
  EXPECT_EQ(run_with(body), "<no error>");
  ::unsetenv("QUILLORA_API_TOKEN");
  ::unsetenv("DEEPSEEK_API_KEY");
  const fs::path work = request->working_folder;
  const std::string args = read_bytes(work / "args.txt");
  // The first line is the current folder, followed by the six arguments in their fixed order,
  // which the scripts rely on through $2, $4 and $6.
  EXPECT_EQ(args, work.string() + "\n--input\n" + (work / "source.docx").string() + "\n--output\n" +
                      (work / "result.json").string() + "\n--assets\n" + (work / "images").string() + "\n");
  const std::string env = read_bytes(work / "env.txt");
  EXPECT_THAT(env, Not(HasSubstr("secret-token")));
  EXPECT_THAT(env, Not(HasSubstr("secret-key")));
}

TEST_F(ConverterRun, TimeOutKillsTheWholeProcessGroup) {
  const auto start = std::chrono::steady_clock::now();
  // The shell waits for a background sleep. Ending only the shell at 400 ms would leave the sleep
  // running, and its stored id is what reveals this.
  EXPECT_EQ(run_with("sleep 60 & echo $! > \"$PWD/child.pid\"; wait", std::chrono::milliseconds(400)),
            std::string(di::kTimedOut));
  // Ten seconds leave room for a slow machine but are far below the 60 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const pid_t child = std::stoi(read_bytes(request->working_folder / "child.pid"));
  EXPECT_TRUE(process_ended(child));
}

TEST_F(ConverterRun, LeftoverProcessesOfTheGroupDieWhenTheConverterEnds) {
  // The converter finishes normally and leaves its child behind. The result still counts, but the
  // child must not outlive the run.
  const std::string body =
      "sleep 60 & echo $! > \"$PWD/child.pid\"; " + writes_result(result_json("# ok\n")) + "; exit 0";
  EXPECT_EQ(run_with(body), "<no error>");
  const pid_t child = std::stoi(read_bytes(request->working_folder / "child.pid"));
  EXPECT_TRUE(process_ended(child));
}

TEST_F(ConverterRun, CancellationStopsARunningConverterAndABeforeStartOne) {
  // The flag is set from another thread while the run blocks this one; 300 ms give the script time
  // to start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    request->cancelled.store(true);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_with("sleep 60 & wait"), std::string(di::kImportCancelled));
  // Joined before the next run, which depends on the flag staying set.
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Already cancelled: nothing is started.
  EXPECT_EQ(run_with("touch \"$PWD/started\""), std::string(di::kImportCancelled));
  EXPECT_FALSE(fs::exists(request->working_folder / "started"));
}

TEST_F(ConverterRun, MissingOrUnstartableProgram) {
  EXPECT_EQ(thrown_text([&] { (void)di::converter_path(dir / "nowhere"); }), std::string(di::kNotInstalled));
  // A folder at the place of the program exists but is no program, so a plain existence check
  // would not do.
  fs::create_directories(dir / "res2/document-converter/x86_64/QuilloraDocumentConverter");
  EXPECT_EQ(thrown_text([&] { (void)di::converter_path(dir / "res2"); }), std::string(di::kNotInstalled));
  // Passed to run_converter directly, past the lookup, to reach the failure of the start itself
  // with the system's reason attached.
  write_file(dir / "plain", "not executable");
  EXPECT_THAT(thrown_text([&] { (void)di::run_converter(*request, dir / "plain"); }),
              HasSubstr(std::string(di::kCannotStart) + "Permission denied"));
}

}  // namespace
}  // namespace quillora::testing
