/*
 * Encrypts and decrypts short byte strings under a key file that is read anew on each call. Both
 * directions start libsodium, load the key into a buffer that wipes itself, and run the cipher
 * over a blob laid out as nonce, ciphertext, tag. Sealing alone may create the key: a random one
 * is written under a temporary name, hard-linked to the final name and then read back, so the key
 * in use is the one on disk and not necessarily the one just generated. Failures are thrown, and
 * destructors clean up the descriptor, temporary file and key bytes.
 */
#include "platform/seal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/error.h"
#include "core/error_text.h"
#include "platform/dirs.h"
#include "platform/durable_file.h"

namespace quillora::platform::seal {
namespace {

namespace fs = std::filesystem;

// Authenticated with each blob but not stored in it, so changing this text makes blobs that are
// already sealed fail to open.
constexpr std::string_view kAssociatedData = "quillora-sealed-v1";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kKeyBytes == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

// The static local runs sodium_init once even when first calls race. A positive result means it
// was already initialised, so only negative values are failures.
void ensure_sodium() {
  static const int rc = sodium_init();
  if (rc < 0) throw Error("the cryptographic library could not be initialised");
}

// Takes its reason from errno, so call it before another system call can overwrite that value.
[[noreturn]] void fail_errno(std::string_view what, const fs::path& path) {
  throw Error(fmt::format("{} {}: {}", what, path.string(), error_text::io_errno(errno)));
}

// Key bytes that wipe themselves.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// Closes the descriptor on each way out of read_key, its throws included; the negative value of a
// failed open is held but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the published key; ENOENT is reported through the return value.
bool read_key(const fs::path& path, Key& key) {
  // O_NOFOLLOW makes a symbolic link at the key's name fail with ELOOP, which is thrown rather
  // than reported as a missing key.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    fail_errno("cannot open the credential key", path);
  }
  struct stat st {};
  // Inspecting the descriptor instead of the path ties these checks to the very file read below,
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) fail_errno("cannot inspect the credential key", path);
  if (!S_ISREG(st.st_mode)) throw Error(fmt::format("the credential key {} is not a regular file", path.string()));
  if (st.st_uid != ::geteuid())
    throw Error(fmt::format("the credential key {} belongs to another user", path.string()));
  // Mode 0600 passes; 0640 leaves the group read bit set and is refused.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    throw Error(fmt::format("the credential key {} is accessible to other users", path.string()));
  if (st.st_size != static_cast<off_t>(kKeyBytes))
    throw Error(fmt::format("the credential key {} has the wrong size", path.string()));
  std::size_t got = 0;
  // A read may return less than asked: after 20 of 32 bytes the next one asks for 12 at offset 20.
  // Zero means the file shrank after fstat.
  while (got < kKeyBytes) {
    ssize_t n = ::read(fd.get(), key.bytes.data() + got, kKeyBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot read the credential key", path);
    }
    if (n == 0) throw Error(fmt::format("the credential key {} has the wrong size", path.string()));
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes a fresh key to a private temporary file and links it into place.
// link(2) never replaces: when another process published first, its key stays
// and ours is discarded.
void publish_new_key(const fs::path& dir, const fs::path& path) {
  std::array<unsigned char, 8> tag{};
  randombytes_buf(tag.data(), tag.size());
  std::array<char, 2 * 8 + 1> hex{};
  sodium_bin2hex(hex.data(), hex.size(), tag.data(), tag.size());
  const fs::path tmp = dir / fmt::format("{}.{}.tmp", kKeyFileName, hex.data());

  // Declared before the write so the temporary name goes away on success and on failure alike.
  // After a successful link the key lives on under its final name.
  struct Unlink {
    const fs::path& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlink_tmp{tmp};

  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  try {
    durable_file::write_new_file(tmp, {reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()});
  } catch (const Error& e) {
    throw Error(fmt::format("cannot write {}: {}", tmp.string(), e.what()));
  }
  if (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) fail_errno("cannot publish the credential key", path);
  durable_file::sync_folder(dir);
}

void load_key(const fs::path& dir, bool create, Key& key) {
  const fs::path path = dir / kKeyFileName;
  if (read_key(path, key)) return;
  if (!create) throw Error(fmt::format("the credential key {} does not exist", path.string()));
  try {
    dirs::ensure_private_dir(dir);
  } catch (const Error& e) {
    throw Error(fmt::format("cannot create {}: {}", dir.string(), e.what()));
  }
  publish_new_key(dir, path);
  // This second read is how a process that lost the race picks up the winner's key, with the same
  // ownership and mode checks applied.
  if (!read_key(path, key)) throw Error(fmt::format("the credential key {} vanished", path.string()));
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string seal(const fs::path& key_dir, std::string_view plain) {
  ensure_sodium();
  Key key;
  load_key(key_dir, true, key);
  // With a 24-byte nonce and a 16-byte tag, 10 plain bytes give a 50-byte blob.
  std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // Each blob needs its own nonce under the same key. It is written straight into the front of the
  // output, which the cipher then reads as its nonce argument.
  randombytes_buf(dst, kNonceBytes);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(dst + kNonceBytes, &written, bytes_of(plain), plain.size(),
                                             bytes_of(kAssociatedData), kAssociatedData.size(), nullptr, dst,
                                             key.bytes.data());
  out.resize(kNonceBytes + written);
  return out;
}

std::string unseal(const fs::path& key_dir, std::string_view blob) {
  ensure_sodium();
  // Must come before the subtraction below, which would wrap for shorter input. A blob of exactly
  // nonce plus tag is valid and opens to an empty string.
  if (blob.size() < kNonceBytes + kTagBytes) throw Error("the sealed data is too short");
  Key key;
  load_key(key_dir, false, key);
  std::string out(blob.size() - kNonceBytes - kTagBytes, '\0');
  unsigned long long written = 0;
  const unsigned char* src = bytes_of(blob);
  // The tag is checked here; on a mismatch the output buffer is dropped and no bytes reach the
  // caller.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &written, nullptr,
                                                 src + kNonceBytes, blob.size() - kNonceBytes,
                                                 bytes_of(kAssociatedData), kAssociatedData.size(), src,
                                                 key.bytes.data()) != 0) {
    throw Error("the sealed data was altered or sealed under another key");
  }
  out.resize(written);
  return out;
}

}  // namespace quillora::platform::seal
