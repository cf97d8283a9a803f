// One clip in a process of its own, for the tests that cut a clip short or
// race several: started by posix_spawn, so no thread of the test runner (the
// loopback sites) is copied into it.
//
//   clip_child NOTES URL TITLE CONTENT CA_FILE IMAGE_TIMEOUT_MS FSIZE_LIMIT GATE
//
// Waits until the file GATE exists (when it is not "-"), limits the size of
// files it writes to FSIZE_LIMIT bytes (when not 0) and clips. Exit codes:
// 0 saved, 10 failed with the save-failure text, 11 any other failure.
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "clip/pipeline.h"
#include "clip/library_clip.h"
#include "core/error.h"

int main(int argc, char** argv) {
  using namespace quillora;
  if (argc != 9) return 12;
  const std::filesystem::path gate = argv[8];
  if (gate != "-") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(gate)) {
      if (std::chrono::steady_clock::now() > until) return 13;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (const long limit = std::atol(argv[7]); limit > 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_FSIZE, &r);
  }
  clip::ClipInput in;
  in.dir_path = argv[1];
  in.url = argv[2];
  in.title = argv[3];
  in.content = argv[4];
  clip::ClipSettings s;
  s.page_timeout = std::chrono::milliseconds(3000);
  s.image_timeout = std::chrono::milliseconds(std::atol(argv[6]));
  s.ca_file = argv[5];
  try {
    clip::clip_web_page_core(in, s, {});
  } catch (const Error& e) {
    return std::string(e.what()).rfind("保存网页摘录失败: ", 0) == 0 ? 10 : 11;
  }
  return 0;
}
