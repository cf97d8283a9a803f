#include "core/hash.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/error_text.h"
#include "core/loaded_library.h"

namespace quillora::hash {
namespace {

constexpr const char* kCrypto = "libcrypto.so.3";

// libcrypto's digest calls, opened on the first digest: runs that hash
// nothing (most command-line verbs) skip its start-up relocation, the
// largest of any library the program uses.
struct Digests {
  EVP_MD_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_MD_CTX*);
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*update)(EVP_MD_CTX*, const void*, std::size_t);
  int (*finish)(EVP_MD_CTX*, unsigned char*, unsigned int*);
  const EVP_MD* (*sha256)();
  const EVP_MD* (*md5)();
};

Digests load_digests() {
  void* handle = loaded_library::open(kCrypto);
  const auto bind = [handle](auto& slot, const char* name) { loaded_library::bind(handle, kCrypto, slot, name); };
  Digests d{};
  bind(d.ctx_new, "EVP_MD_CTX_new");
  bind(d.ctx_free, "EVP_MD_CTX_free");
  bind(d.init, "EVP_DigestInit_ex");
  bind(d.update, "EVP_DigestUpdate");
  bind(d.finish, "EVP_DigestFinal_ex");
  bind(d.sha256, "EVP_sha256");
  bind(d.md5, "EVP_md5");
  return d;
}

const Digests& digests() {
  static const Digests d = load_digests();
  return d;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* ctx) const { digests().ctx_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_MD_CTX, CtxFree>;

CtxPtr new_context(const EVP_MD* md) {
  CtxPtr ctx(digests().ctx_new());
  if (!ctx || digests().init(ctx.get(), md, nullptr) != 1) throw Error("digest unavailable");
  return ctx;
}

void digest_update(EVP_MD_CTX* ctx, std::string_view bytes) {
  if (digests().update(ctx, bytes.data(), bytes.size()) != 1) throw Error("digest update failed");
}

}  // namespace

struct Sha256::State {
  CtxPtr ctx = new_context(digests().sha256());
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { digest_update(state_->ctx.get(), bytes); }

std::array<unsigned char, 32> Sha256::finish_raw() {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  if (digests().finish(state_->ctx.get(), out.data(), &n) != 1 || n != out.size()) {
    throw Error("digest finish failed");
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
  return to_hex(out, n);
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

}  // namespace quillora::hash
