/*
 * Checks that sealed data opens only with the key of the folder it was sealed in, and that this
 * key is created once, with private permissions. Sealing creates the key file and, if needed, the
 * folder; unsealing only reads the key. Refused data and unusable key files show as a thrown
 * Error. Separate temporary folders stand for separate keys.
 */
#include "platform/seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "core/error.h"
#include "support/process_race.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace seal = quillora::platform::seal;
using quillora::testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(Seal, RoundTripsAndCreatesAPrivateKeyOnce) {
  TempDir dir;
  const fs::path folder = dir / "data";  // does not exist yet
  const std::string a = seal::seal(folder, "secret\nwith a line break");
  // Read between the two seals, so the comparison below would notice a second seal that replaced
  // the key.
  const std::string key = slurp(folder / seal::kKeyFileName);
  const std::string b = seal::seal(folder, "");

  EXPECT_EQ(seal::unseal(folder, a), "secret\nwith a line break");
  EXPECT_EQ(seal::unseal(folder, b), "");
  EXPECT_EQ(slurp(folder / seal::kKeyFileName), key) << "the key must not change after creation";
  EXPECT_EQ(key.size(), seal::kKeyBytes);
  EXPECT_NE(seal::seal(folder, "same"), seal::seal(folder, "same")) << "each seal needs a fresh nonce";

  struct stat st {};
  ASSERT_EQ(::stat((folder / seal::kKeyFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the key is left behind, no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(Seal, RefusesAlteredShortOrForeignBlobs) {
  TempDir dir;
  TempDir other;
  const std::string blob = seal::seal(dir.path(), "payload");
  // The payload is the same as in the first blob, so the key is what sets this case apart.
  const std::string foreign = seal::seal(other.path(), "payload");

  std::string flipped = blob;
  // Changes a single bit and keeps the length, so a length check alone could not refuse this blob.
  flipped[flipped.size() / 2] ^= 0x01;
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"tampered", flipped},
      {"truncated", blob.substr(0, blob.size() - 1)},
      {"too short for nonce and tag", blob.substr(0, 20)},
      {"empty", ""},
      {"sealed under another key", foreign},
  };
  for (const auto& [label, data] : bad) {
    EXPECT_THROW(seal::unseal(dir.path(), data), quillora::Error) << label;
  }
}

TEST(Seal, UnsealNeverCreatesAKey) {
  TempDir dir;
  const std::string blob = seal::seal(dir.path(), "x");
  TempDir empty;
  // The blob itself is valid; what fails here is the lookup of a key in a folder that has none.
  EXPECT_THROW(seal::unseal(empty.path(), blob), quillora::Error);
  EXPECT_FALSE(fs::exists(empty / seal::kKeyFileName));
}

TEST(Seal, RefusesAKeyFileOthersCanReachOrThatIsALink) {
  TempDir dir;
  const std::string blob = seal::seal(dir.path(), "x");
  const fs::path key = dir / seal::kKeyFileName;

  fs::permissions(key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  EXPECT_THROW(seal::seal(dir.path(), "y"), quillora::Error);
  EXPECT_THROW(seal::unseal(dir.path(), blob), quillora::Error);

  TempDir linked;
  // Back to 0600 first, so that the refusal below is due to the link and not to the mode of its
  // target.
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::create_symlink(key, linked / seal::kKeyFileName);
  EXPECT_THROW(seal::unseal(linked.path(), blob), quillora::Error);

  // Rewriting the file keeps its 0600 mode, which leaves the wrong length of five bytes as the
  // reason to refuse it.
  spit(key, "short");
  EXPECT_THROW(seal::unseal(dir.path(), blob), quillora::Error);
}

// Several processes seal at the same moment in a folder without a key: they
// must settle on one key, so each can open what every other one sealed.
TEST(Seal, RacingProcessesAgreeOnOneKey) {
  constexpr int kRounds = 8;
  constexpr int kProcesses = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Each round needs a new folder, because the race exists only while there is no key yet.
    TempDir dir;
    ASSERT_TRUE(quillora::testing::run_racing_processes(kProcesses, [&](int i) {
      spit(dir / ("sealed-" + std::to_string(i)), seal::seal(dir.path(), "from " + std::to_string(i)));
    })) << "round " << round;
    for (int i = 0; i < kProcesses; ++i) {
      // A process that had sealed with a key which then lost the race would make this call throw.
      EXPECT_EQ(seal::unseal(dir.path(), slurp(dir / ("sealed-" + std::to_string(i)))), "from " + std::to_string(i))
          << "round " << round;
    }
    // Four sealed files and the one key make five entries.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), kProcesses + 1)
        << "no temporary key file may stay behind";
  }
}

}  // namespace
