// Sealing of small secrets for the current user.
//
// seal() encrypts bytes with XChaCha20-Poly1305 under a per-user master key
// kept in `.quillora-credential-key` inside the given folder; unseal() reverses
// it and refuses any blob that was altered, cut short or sealed under another
// key. The key file is created on first seal: it is written to a private
// temporary file and published with link(2), so processes that race on the
// first creation all end up with the one key that won. The key file must be a
// regular file of the effective user, with no access for group or others;
// anything else is refused rather than repaired. Nothing is cached: every call
// reads the key from disk. No lock is taken; the calls block on file I/O.
// Failures throw quillora::Error with an English description.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace quillora::platform::seal {

inline constexpr std::string_view kKeyFileName = ".quillora-credential-key";
inline constexpr std::size_t kKeyBytes = 32;

// Returns nonce || ciphertext || tag. Creates the key (and the folder) when
// it does not exist yet.
std::string seal(const std::filesystem::path& key_dir, std::string_view plain);

// Never creates a key: a missing key means the blob cannot be opened.
std::string unseal(const std::filesystem::path& key_dir, std::string_view blob);

}  // namespace quillora::platform::seal
