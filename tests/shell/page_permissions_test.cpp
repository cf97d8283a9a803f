/*
 * Checks which page may call which window command, using the table from build_permission_table.
 * The check function takes that table, a command name and a caller, and gives back either the
 * matching grants or an error text. The tests first pin down the built-in table, then add denied
 * and remote entries to their own copy to see how the two lists interact. Window labels and remote
 * addresses are matched by compiled glob patterns, which have their own test at the end.
 */
#include "shell/page_permissions.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/error.h"

namespace {

using namespace quillora::page_permissions;

// The flag marks a local page, which carries no address; remote callers pass false together with
// their URL.
const Caller kMainPage{"main", "main", true, ""};

TEST(PagePermissions, TheMainWindowsLocalPageMayCallExactlyThePermittedCommands) {
  auto table = build_permission_table();
  // The total must agree with the group counts below: 8+4+5+22+8+2+1+12+4+5+38 = 109. Adding a
  // permitted command means changing both.
  EXPECT_EQ(table.allowed.size(), 109u);
  EXPECT_TRUE(table.denied.empty());
  std::map<std::string, int> per_group;
  for (auto name : kPermittedCommands) {
    // The group is the text before the first dot, so window.minimise counts under window.
    ++per_group[std::string(name.substr(0, name.find('.')))];
    auto grants = check(table, name, kMainPage);
    ASSERT_TRUE(grants) << name;
    EXPECT_EQ(grants->size(), 1u);
    EXPECT_FALSE(grants->front().scope);
  }
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                   {"path", 8}, {"process", 2}, {"resources", 1}, {"tray", 12},
                                                   {"updater", 4}, {"webview", 5}, {"window", 38}}));
}

// Window.minimise shows that names are case sensitive, and mainx that a label must match as a
// whole, not by prefix. The error is the same for an unknown command and a wrong caller.
TEST(PagePermissions, RefusesOtherCommandsWindowsAndRemotePages) {
  auto table = build_permission_table();
  struct Case {
    std::string command;
    Caller caller;
  } cases[] = {
      {"window.hide", kMainPage},
      {"window.unminimise", kMainPage},
      {"window.maximise", kMainPage},
      {"window.set_title", kMainPage},
      {"window.create", kMainPage},
      {"fs.read_file", kMainPage},
      {"dialog.open", kMainPage},
      {"shell.open", kMainPage},
      {"Window.minimise", kMainPage},
      {"window.minimise", Caller{"settings", "settings", true, ""}},
      {"window.minimise", Caller{"mainx", "main", true, ""}},
      {"window.minimise", Caller{"main", "main", false, "https://example.invalid/"}},
  };
  for (const auto& c : cases) {
    auto result = check(table, c.command, c.caller);
    ASSERT_FALSE(result) << c.command << " from " << c.caller.window_label;
    EXPECT_EQ(result.error(), "Command " + c.command + " not allowed by ACL");
  }
}

TEST(PagePermissions, TitleBarActionsAndDevtoolsToggleArePermitted) {
  auto table = build_permission_table();
  for (const char* name : {"window.toggle_maximise", "window.minimise", "window.close", "window.start_dragging",
                           "webview.toggle_devtools", "process.exit"}) {
    EXPECT_TRUE(check(table, name, kMainPage)) << name;
  }
}

TEST(PagePermissions, DeniedEntriesAndRemoteGrantsAreHonoured) {
  auto table = build_permission_table();
  // The built-in grant for window.close stays in place and ma* matches main, so the refusal shows
  // that a denied entry wins over an allowed one.
  table.denied["window.close"].push_back({{compile_glob("ma*")}, {}, LocalOrigin{}, std::nullopt});
  EXPECT_FALSE(check(table, "window.close", kMainPage));
  // The built-in table has no grant for window.hide, so the results below depend on this remote
  // entry alone.
  table.allowed["window.hide"].push_back(
      {{compile_glob("main")}, {}, RemoteOrigin{compile_glob("https://*.example.invalid/*")}, std::nullopt});
  EXPECT_TRUE(check(table, "window.hide", Caller{"main", "main", false, "https://a.example.invalid/page"}));
  EXPECT_FALSE(check(table, "window.hide", Caller{"main", "main", false, "https://elsewhere.invalid/page"}));
  EXPECT_FALSE(check(table, "window.hide", kMainPage)) << "a remote grant never matches a local page";
}

TEST(GlobPatterns, MatchAndCompile) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},  {"main", "main2", false}, {"m*", "main", true},     {"m?in", "main", true},
      {"*", "", true},         {"[mn]ain", "nain", true}, {"[!m]ain", "main", false}, {"[a-c]x", "bx", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_matches(compile_glob(c.pattern), c.text), c.match) << c.pattern;
  // An unclosed bracket is an error when compiled, not a literal character.
  EXPECT_THROW(compile_glob("[main"), quillora::Error);
}

}  // namespace
