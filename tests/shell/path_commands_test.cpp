#include "commands/path_commands.h"

#include <deque>
#include <fstream>

#include <gtest/gtest.h>

#include "access/grants.h"
#include "access/path_policy.h"
#include "bridge/command_args.h"
#include "support/shell_fixture.h"
#include "support/temp_dir.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using bridge::DialogChoice;
using bridge::DialogEntry;
using bridge::DialogKind;
using bridge::DialogRequest;
using testing::error_of;
using testing::invoke;
using testing::value_of;

// A dialog double: answers with the scripted choices in turn and records
// every request it was shown.
struct ScriptedDialog {
  std::mutex mutex;
  std::deque<DialogChoice> answers;
  std::vector<DialogRequest> shown;

  // The returned callable points back at this object, so the double must outlive every call. It
  // takes the mutex for the whole exchange, while choose does not, so answers should be queued
  // only when no command is running.
  bridge::NativeDialog callable() {
    return [this](const DialogRequest& request) {
      std::lock_guard lock(mutex);
      shown.push_back(request);
      // An empty script acts as the user cancelling, which lets tests cover cancellation by
      // queuing nothing.
      if (answers.empty()) return DialogChoice{};
      DialogChoice next = std::move(answers.front());
      answers.pop_front();
      return next;
    };
  }
  // All the paths form one answer, as in a multiple selection; separate calls script successive
  // dialogs.
  void choose(std::vector<fs::path> paths) {
    std::vector<DialogEntry> entries;
    for (auto& p : paths) entries.push_back({p, "file://" + p.string()});
    answers.push_back(std::move(entries));
  }
};

struct PathCommandsTest : ::testing::Test {
  testing::TempDir dir;
  fs::path base = fs::canonical(dir.path());
  bridge::AppState app{base / "data", base / "data" / "quillora.db"};
  testing::GateFlag gate;
  ScriptedDialog dialog;
  std::shared_ptr<path_policy::PathPolicy> policy = std::make_shared<path_policy::PathPolicy>(base / "data");

  void SetUp() override {
    gate.install(app);
    app.policy.store(policy);
    app.dialog = dialog.callable();
    // Each temporary stream closes at the end of its statement, so both files are complete on disk
    // before a command looks at them.
    for (auto name : {"a.md", "b.md"}) std::ofstream(base / name) << "x";
    fs::create_directories(base / "Library");
  }
};

// A title of only whitespace, including the wide space U+3000, is dropped, but any other title
// keeps its outer spaces. An empty extension list removes the filter even when it has a name. A
// missing filter name becomes 文件, while an empty one stays empty.
TEST_F(PathCommandsTest, ImportFilesDialogRequest) {
  struct Case {
    Json args;
    std::optional<std::string> title;
    std::optional<bridge::DialogFilter> filter;
  };
  const Case cases[] = {
      {{{"title", " \t\u3000"}, {"extensions", Json::array()}, {"filterName", "Markdown"}}, std::nullopt, std::nullopt},
      {{{"title", " 导入 "}, {"extensions", {"md", "markdown"}}}, " 导入 ", bridge::DialogFilter{"文件", {"md", "markdown"}}},
      {{{"filterName", ""}, {"extensions", {"txt"}}}, std::nullopt, bridge::DialogFilter{"", {"txt"}}},
  };
  for (const auto& c : cases) {
    dialog.shown.clear();
    EXPECT_EQ(value_of(invoke(app, "pick_import_files", c.args)), Json::array());  // cancelled
    ASSERT_EQ(dialog.shown.size(), 1u);
    const auto& shown = dialog.shown.front();
    EXPECT_EQ(shown.kind, DialogKind::OpenFiles);
    EXPECT_TRUE(shown.multiple);
    EXPECT_EQ(shown.title, c.title);
    // This must be fatal, since the lines below dereference the filter.
    ASSERT_EQ(shown.filter.has_value(), c.filter.has_value());
    if (c.filter) {
      EXPECT_EQ(shown.filter->name, c.filter->name);
      EXPECT_EQ(shown.filter->extensions, c.filter->extensions);
    }
  }
}

TEST_F(PathCommandsTest, ArgumentsAreCheckedBeforeAnyDialogOpens) {
  EXPECT_EQ(error_of(invoke(app, "pick_import_files", Json::object())),
            "invalid args `extensions` for command `pick_import_files`: command pick_import_files missing required "
            "key extensions");
  // An explicit null is reported as a wrong type, not as a missing key.
  EXPECT_EQ(error_of(invoke(app, "pick_save_target", {{"defaultName", "x.md"}, {"extensions", nullptr}})),
            "invalid args `extensions` for command `pick_save_target`: invalid type: null, expected a sequence");
  EXPECT_TRUE(dialog.shown.empty());

  // Without a policy no grant could be issued, so the command has to fail before the user is asked
  // to choose anything.
  app.policy.store(nullptr);
  EXPECT_EQ(error_of(invoke(app, "pick_import_directory")),
            "state `policy` needed by command `pick_import_directory` was never registered");
  EXPECT_TRUE(dialog.shown.empty());
}

TEST_F(PathCommandsTest, ImportFilesGrantsEachFileInOrder) {
  // The files are chosen out of alphabetical order, and one path has a dot segment. The reply
  // keeps the order of choice but gives the resolved path, which is also the one the grant covers.
  dialog.choose({base / "b.md", base / "." / "a.md"});
  Json granted = value_of(invoke(app, "pick_import_files", {{"extensions", {"md"}}}));
  ASSERT_EQ(granted.size(), 2u);
  EXPECT_EQ(granted[0]["path"], (base / "b.md").string());
  EXPECT_EQ(granted[1]["path"], (base / "a.md").string());
  EXPECT_EQ(path_policy::check_granted_path(*policy, base / "a.md", granted[1]["grant"].get<std::string>()),
            base / "a.md");
}

TEST_F(PathCommandsTest, SecondFileMissingFailsButTheFirstGrantStays) {
  // Files are granted one by one: a.md succeeds, gone.md fails and b.md is never reached, so
  // exactly one grant exists afterwards.
  dialog.choose({base / "a.md", base / "gone.md", base / "b.md"});
  EXPECT_EQ(error_of(invoke(app, "pick_import_files", {{"extensions", Json::array()}})),
            "无法读取所选文件: 文件或目录不存在");
  EXPECT_EQ(policy->grant_count(), 1u);  // the first file's grant stays
}

TEST_F(PathCommandsTest, SingleChoicePickers) {
  dialog.choose({base / "Library"});
  Json import = value_of(invoke(app, "pick_import_directory"));
  EXPECT_EQ(import["path"], (base / "Library").string());
  EXPECT_EQ(dialog.shown.back().title, "选择要导入的笔记文件夹");
  EXPECT_EQ(path_policy::consume_grant(*policy, base / "Library", import["grant"].get<std::string>(),
                                       path_policy::GrantPurpose::ImportDirectory),
            base / "Library");

  dialog.choose({base / "Library"});
  Json exported = value_of(invoke(app, "pick_export_directory"));
  EXPECT_EQ(dialog.shown.back().title, "选择导出目录");
  // A grant is tied to its purpose: one issued for export is refused for import, even on the same
  // folder.
  EXPECT_EQ(testing::thrown_text([&] {
              path_policy::consume_grant(*policy, base / "Library", exported["grant"].get<std::string>(),
                                         path_policy::GrantPurpose::ImportDirectory);
            }),
            path_policy::kGrantMismatch);

  // A save target need not exist, nor its parent folder. Picking it grants the path without
  // creating anything.
  dialog.choose({base / "new" / "out.md"});
  Json save = value_of(invoke(app, "pick_save_target", {{"defaultName", ""}, {"extensions", Json::array()}}));
  EXPECT_EQ(save["path"], (base / "new" / "out.md").string());
  EXPECT_EQ(dialog.shown.back().kind, DialogKind::SaveFile);
  EXPECT_EQ(dialog.shown.back().initial_name, "");
  EXPECT_FALSE(dialog.shown.back().filter.has_value());
  EXPECT_FALSE(fs::exists(base / "new"));

  dialog.choose({base / "a.md"});
  EXPECT_EQ(error_of(invoke(app, "pick_export_directory")), path_policy::kNotADirectory);

  // An entry with no local path and a URL that is not a file cannot be turned into a path, so it
  // is an error and not a cancellation.
  dialog.answers.push_back(std::vector<DialogEntry>{{std::nullopt, "sftp://host/x"}});
  EXPECT_EQ(error_of(invoke(app, "pick_import_directory")), "URL is not a valid path");

  // Cancelling a single-choice picker gives null, whereas pick_import_files gives an empty array.
  for (auto name : {"pick_import_directory", "pick_export_directory"})
    EXPECT_EQ(value_of(invoke(app, name)), nullptr);  // cancelled
  EXPECT_EQ(value_of(invoke(app, "pick_save_target", {{"defaultName", "x"}, {"extensions", Json::array()}})), nullptr);
}

TEST_F(PathCommandsTest, DialogFailuresBecomeTheCommandError) {
  app.dialog = [](const DialogRequest&) -> DialogChoice { throw std::runtime_error("no display"); };
  EXPECT_EQ(error_of(invoke(app, "pick_export_directory")), "dialog task failed: no display");
  // Having no dialog at all must also surface as a command error. Only the prefix is compared,
  // leaving the rest of the text open.
  app.dialog = nullptr;
  EXPECT_TRUE(error_of(invoke(app, "pick_notes_root")).starts_with("dialog task failed: "));
}

TEST_F(PathCommandsTest, NotesRootCommands) {
  EXPECT_EQ(error_of(invoke(app, "activate_notes_root")), "尚未配置可信笔记目录");
  // Cancelling must not touch the root, which is why it is still unset afterwards.
  EXPECT_EQ(value_of(invoke(app, "pick_notes_root")), nullptr);  // cancelled
  EXPECT_EQ(dialog.shown.back().title, "选择笔记存储目录");
  EXPECT_EQ(policy->trusted_root(), std::nullopt);

  fs::create_directories(base / "Other");
  dialog.choose({base / "Library"});
  EXPECT_EQ(value_of(invoke(app, "pick_notes_root")), (base / "Library").string());
  dialog.choose({base / "Other"});
  EXPECT_EQ(value_of(invoke(app, "pick_notes_root")), (base / "Other").string());
  EXPECT_EQ(value_of(invoke(app, "activate_notes_root")), (base / "Other").string());
  // Picking Other kept Library as the previous root, so rollback returns to it. That uses up the
  // remembered root, and a second rollback has nothing to restore.
  EXPECT_EQ(value_of(invoke(app, "rollback_notes_root")), (base / "Library").string());
  EXPECT_EQ(error_of(invoke(app, "rollback_notes_root")), "没有可恢复的上一笔记目录");
}

}  // namespace
}  // namespace quillora::commands
