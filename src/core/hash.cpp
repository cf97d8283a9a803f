/*
 * Computes SHA-256, MD5 and FNV-1a digests and renders bytes as hex. For SHA-256, update collects
 * input into blocks for sha256::compress and finish_raw adds the padding; the one-shot and file
 * functions are built on that pair. MD5 instead runs through a table of libcrypto functions bound
 * at run time.
 */
#include "core/hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"
#include "core/loaded_library.h"
#include "core/sha256.h"

namespace quillora::hash {
namespace {

constexpr const char* kCrypto = "libcrypto.so.3";

// libcrypto's digest calls for MD5, opened on its first digest: runs that
// need none (all but a sync's uploads) skip its start-up relocation, the
// largest of any library the program uses. SHA-256 is computed here.
struct Digests {
  EVP_MD_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_MD_CTX*);
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*update)(EVP_MD_CTX*, const void*, std::size_t);
  int (*finish)(EVP_MD_CTX*, unsigned char*, unsigned int*);
  const EVP_MD* (*md5)();
};

Digests load_digests() {
  void* handle = loaded_library::open(kCrypto);
  // The slot's type fixes the signature the symbol is called through, so each name below must
  // match its field.
  const auto bind = [handle](auto& slot, const char* name) { loaded_library::bind(handle, kCrypto, slot, name); };
  Digests d{};
  bind(d.ctx_new, "EVP_MD_CTX_new");
  bind(d.ctx_free, "EVP_MD_CTX_free");
  bind(d.init, "EVP_DigestInit_ex");
  bind(d.update, "EVP_DigestUpdate");
  bind(d.finish, "EVP_DigestFinal_ex");
  bind(d.md5, "EVP_md5");
  return d;
}

const Digests& digests() {
  // The language initialises this once even when several threads arrive together; if loading
  // throws, the next call tries again.
  static const Digests d = load_digests();
  return d;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { digests().ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

CtxPtr new_context(const EVP_MD* md) {
  CtxPtr ctx(digests().ctx_new());
  // When init fails, the exception unwinds ctx and its deleter frees the context.
  if (!ctx || digests().init(ctx.get(), md, nullptr) != 1) throw Error("digest unavailable");
  return ctx;
}

void digest_update(EVP_MD_CTX* ctx, std::string_view bytes) {
  if (digests().update(ctx, bytes.data(), bytes.size()) != 1) throw Error("digest update failed");
}

}  // namespace

// Between calls pending_bytes stays below a block's size, because update compresses a block as
// soon as it is full. finish_raw relies on that for the room in its tail.
struct Sha256::State {
  sha256::State words = sha256::kInitial;
  std::array<unsigned char, sha256::kBlockBytes> pending{};
  std::size_t pending_bytes = 0;
  std::uint64_t total_bytes = 0;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// The destructor and moves are defined here because unique_ptr needs the complete State to delete
// it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (bytes.empty()) return;
  State& s = *state_;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  s.total_bytes += left;
  // A started block is filled first so that bytes stay in order. With 10 bytes pending and 100
  // arriving, 54 complete the block and the other 46 become the new pending bytes.
  if (s.pending_bytes != 0) {
    const std::size_t take = std::min(left, sha256::kBlockBytes - s.pending_bytes);
    std::memcpy(s.pending.data() + s.pending_bytes, data, take);
    s.pending_bytes += take;
    data += take;
    left -= take;
    if (s.pending_bytes < sha256::kBlockBytes) return;
    sha256::compress(s.words, s.pending.data(), 1);
    s.pending_bytes = 0;
  }
  // Whole blocks are compressed straight from the caller's memory, without passing through
  // pending.
  const std::size_t whole = left / sha256::kBlockBytes;
  if (whole != 0) sha256::compress(s.words, data, whole);
  data += whole * sha256::kBlockBytes;
  left -= whole * sha256::kBlockBytes;
  std::memcpy(s.pending.data(), data, left);
  s.pending_bytes = left;
}

// Works on the running state and does not reset it, so a second finish or a later update would not
// give a valid digest.
std::array<unsigned char, 32> Sha256::finish_raw() {
  State& s = *state_;
  // 0x80, zeros to 56 bytes past a block's start, the length in bits.
  const std::uint64_t bits = s.total_bytes * 8;
  std::array<unsigned char, 2 * sha256::kBlockBytes> tail{};
  std::memcpy(tail.data(), s.pending.data(), s.pending_bytes);
  tail[s.pending_bytes] = 0x80;
  // The marker and the length need nine bytes. With 55 pending they fit exactly (55 + 1 + 8 = 64);
  // with 56 a second block is needed.
  const std::size_t blocks = s.pending_bytes < sha256::kBlockBytes - 8 ? 1 : 2;
  unsigned char* length = tail.data() + blocks * sha256::kBlockBytes - 8;
  // Most significant byte first, as SHA-256 requires; the output words below are written the same
  // way.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  sha256::compress(s.words, tail.data(), blocks);
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < s.words.size(); ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(s.words[i] >> (24 - 8 * b));
  }
  return out;
}

std::string Sha256::finish_hex() {
  const auto raw = finish_raw();
  return to_hex(raw.data(), raw.size());
}

std::string to_hex(const unsigned char* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_hex();
}

std::array<unsigned char, 32> sha256_raw(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish_raw();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
  if (!file) throw Error(error_text::io_errno(errno));
  Sha256 h;
  std::vector<char> block(kFileBlockBytes);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    if (n > 0) h.update(std::string_view(block.data(), n));
    // A short read means the end or an error, and ferror tells which. A file that is an exact
    // multiple of the block size ends with a read of zero bytes.
    if (n < block.size()) {
      if (std::ferror(file.get())) throw Error(error_text::io_errno(errno));
      break;
    }
  }
  return h.finish_hex();
}

std::string md5_hex(std::string_view bytes) {
  auto ctx = new_context(digests().md5());
  digest_update(ctx.get(), bytes);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (digests().finish(ctx.get(), out, &n) != 1) throw Error("digest finish failed");
  // finish sets n to the digest's real length, 16 bytes for MD5, so the unused rest of the buffer
  // stays out of the result.
  return to_hex(out, n);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // The unsigned loop variable keeps bytes above 127 from being sign-extended into the upper bits.
  // The product wraps modulo 2^64, and empty input returns the starting value.
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace quillora::hash
