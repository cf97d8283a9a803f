/*
 * Creates one temporary credential folder per process, on the first call of credential_dir(), and
 * hands it to the secret store. SetUp then wipes whatever earlier tests left there.
 */
#include "support/credential_dir.h"

#include <fstream>
#include <iterator>

#include "lock/secret.h"
#include "support/temp_dir.h"

namespace quillora::testing {

namespace fs = std::filesystem;

const fs::path& credential_dir() {
  static TempDir dir;
  // Must follow dir, which the lambda uses; being a static, it runs once.
  static const fs::path path = [] {
    const fs::path p = dir / "data";
    fs::create_directories(p);
    fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
    secret::set_secret_dir(p);
    return p;
  }();
  return path;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void CredentialDirTest::SetUp() {
  const fs::path& dir = credential_dir();
  // Comes before the listing, since a test may have taken away the folder's own permissions.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
}

}  // namespace quillora::testing
