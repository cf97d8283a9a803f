// QuilloraShareTarget: puts chat archives into the share inbox.
//   QuilloraShareTarget FILE...            publish one batch, then bring the desktop program forward
//   QuilloraShareTarget --register         write the "Open With" entry and registration.json
//   QuilloraShareTarget --registration-check
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dirs.h"
#include "platform/process.h"
#include "wechat/share_inbox.h"
#include "wechat/share_target.h"

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// Resolves the kernel's link to the running executable, so the result does not depend on argv[0]
// or the working directory. A failed read gives an empty path.
fs::path self_path() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

// Failures stay in here: by now the batch is published, so a missing xdg-open must not turn the
// exit code into 1.
void open_inbox_page() {
  try {
    auto child = platform::process::spawn({.argv = {"xdg-open", "quillora://share-inbox"}});
    (void)child.wait_for(std::chrono::seconds(10));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QuilloraShareTarget: %s\n", e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  try {
    const fs::path inbox = wechat::share_inbox_root();
    const fs::path data_home = platform::dirs::user_data_dir();
    // Both flags count only as the sole argument; beside another argument they are taken as file
    // names.
    if (args.size() == 1 && args[0] == "--register") {
      wechat::register_share_target(data_home, inbox, self_path());
      return 0;
    }
    // Exit code 1 means not registered, but also any exception caught below.
    if (args.size() == 1 && args[0] == "--registration-check")
      return wechat::share_target_registered(data_home, self_path()) ? 0 : 1;
    if (args.empty()) {
      std::fprintf(stderr, "usage: QuilloraShareTarget FILE... | --register | --registration-check\n");
      return 2;
    }
    std::vector<fs::path> files(args.begin(), args.end());
    // Publishing comes first: if it throws, no batch id is printed and no page opens.
    const auto batch = wechat::publish_share_batch(inbox, files);
    std::printf("%s\n", batch.batch_id.c_str());
    open_inbox_page();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "QuilloraShareTarget: %s\n", e.what());
    return 1;
  }
}
