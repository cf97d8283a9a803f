/*
 * Checks the search for the browser extension's readme in an application folder and an optional
 * development folder, and the error given when the extension is not there. Each search runs on a
 * fresh temporary folder that holds just the files its case lists.
 */
#include "commands/browser_extension.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/error.h"
#include "support/temp_dir.h"

namespace quillora::commands {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "readme";
}

TEST(BrowserExtensionTest, FirstExistingCandidateWins) {
  struct Case {
    std::vector<std::string> present;  // relative to the temporary folder
    bool with_dev;
    std::string expected;              // "" when none is found
  };
  // Together the cases fix the order of preference: the resources folder, then the application
  // folder itself, then the development folder. A development copy counts only when that folder is
  // passed in.
  const Case cases[] = {
      {{}, true, ""},
      {{"app/browser-extension/README.md"}, false, "app/browser-extension/README.md"},
      {{"app/browser-extension/README.md", "app/resources/browser-extension/README.md"},
       false,
       "app/resources/browser-extension/README.md"},
      {{"dev/browser-extension/README.md"}, true, "dev/browser-extension/README.md"},
      {{"dev/browser-extension/README.md"}, false, ""},
      {{"app/browser-extension/README.md", "dev/browser-extension/README.md"}, true,
       "app/browser-extension/README.md"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& p : c.present) touch(dir / p);
    // An empty path stands for having no development folder.
    const auto found = find_browser_extension_readme(dir / "app", c.with_dev ? dir / "dev" : fs::path());
    // The result is compared relative to the temporary folder, whose name changes with each case.
    EXPECT_EQ(found ? found->lexically_relative(dir.path()).string() : "", c.expected) << c.expected;
  }
}

TEST(BrowserExtensionTest, MissingFilesAreReported) {
  // The test program's folder holds no extension files.
  try {
    reveal_browser_extension();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), kBrowserExtensionUnavailable);
  }
}

}  // namespace
}  // namespace quillora::commands
