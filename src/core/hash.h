// Digests: SHA-256 (in process, core/sha256.h), MD5 through OpenSSL's EVP
// interface, and 64-bit FNV-1a.
//
// Hex output is lower case. sha256_file_hex streams the file in 64 KiB blocks
// and throws quillora::Error when the file cannot be opened or read; md5_hex
// fails only when OpenSSL cannot be loaded or fails (also quillora::Error).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillora::hash {

inline constexpr std::size_t kFileBlockBytes = 64 * 1024;

// Incremental SHA-256; finish_hex may be called once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  std::array<unsigned char, 32> finish_raw();
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);
std::array<unsigned char, 32> sha256_raw(std::string_view bytes);
std::string sha256_file_hex(const std::filesystem::path& path);
std::string md5_hex(std::string_view bytes);
std::uint64_t fnv1a64(std::string_view bytes);

// Lower-case hex of arbitrary bytes.
std::string to_hex(const unsigned char* data, std::size_t n);

}  // namespace quillora::hash
