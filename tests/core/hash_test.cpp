#include "core/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "core/error.h"
#include "core/sha256.h"
#include "support/temp_dir.h"

namespace hash = quillora::hash;

TEST(Hash, KnownDigests) {
  struct Case {
    std::string_view input, sha256, md5;
    std::uint64_t fnv;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e", 0xcbf29ce484222325ULL},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72", 0xe71fa2190541574bULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hash::sha256_hex(c.input), c.sha256);
    EXPECT_EQ(hash::md5_hex(c.input), c.md5);
    EXPECT_EQ(hash::fnv1a64(c.input), c.fnv);
    const auto raw = hash::sha256_raw(c.input);
    EXPECT_EQ(hash::to_hex(raw.data(), raw.size()), c.sha256);
  }
  hash::Sha256 incremental;
  incremental.update("a");
  incremental.update("");
  incremental.update("bc");
  EXPECT_EQ(incremental.finish_hex(), cases[1].sha256);
}

// Every padding case (lengths around each block end), long inputs, and
// updates split at odd places, against OpenSSL; and the two block functions
// against each other where the processor has the SHA extensions.
TEST(Hash, Sha256MatchesOpenSsl) {
  std::string bytes(70000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) % 256);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (std::size_t n : {std::size_t{1000}, std::size_t{4096}, std::size_t{65537}, bytes.size()}) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    const std::string_view input(bytes.data(), n);
    std::array<unsigned char, 32> expected{};
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected.data(), &size, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(hash::sha256_raw(input), expected) << n;
    hash::Sha256 split;
    split.update(input.substr(0, n / 3));
    split.update(input.substr(n / 3, n / 5));
    split.update(input.substr(n / 3 + n / 5));
    EXPECT_EQ(split.finish_raw(), expected) << n;
  }

  namespace sha256 = quillora::hash::sha256;
  const auto* blocks = reinterpret_cast<const unsigned char*>(bytes.data());
  for (const std::size_t count : {std::size_t{1}, std::size_t{3}, bytes.size() / sha256::kBlockBytes}) {
    sha256::State portable = sha256::kInitial;
    sha256::State accelerated = sha256::kInitial;
    sha256::compress_portable(portable, blocks, count);
    if (!sha256::compress_accelerated(accelerated, blocks, count)) GTEST_SKIP() << "no SHA extensions";
    EXPECT_EQ(accelerated, portable) << count;
  }
}

TEST(Hash, FileDigestStreamsAcrossBlocks) {
  quillora::testing::TempDir dir;
  for (std::size_t size : {std::size_t{0}, hash::kFileBlockBytes, 2 * hash::kFileBlockBytes + 5}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 % 251);
    const auto file = dir / "blob.bin";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    EXPECT_EQ(hash::sha256_file_hex(file), hash::sha256_hex(content)) << size;
  }
}

TEST(Hash, FileDigestReportsReadFailures) {
  quillora::testing::TempDir dir;
  try {
    hash::sha256_file_hex(dir / "missing");
    FAIL() << "no error for a missing file";
  } catch (const quillora::Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  EXPECT_THROW(hash::sha256_file_hex(dir.path()), quillora::Error);  // a folder cannot be read
}
