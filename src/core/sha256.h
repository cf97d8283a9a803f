// SHA-256's block function, in portable code and with the processor's SHA
// extensions where it has them. hash::Sha256 pads and buffers around it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quillora::hash::sha256 {

using State = std::array<std::uint32_t, 8>;

inline constexpr std::size_t kBlockBytes = 64;
inline constexpr State kInitial = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Each compresses `count` whole blocks into the state.
void compress_portable(State& state, const unsigned char* blocks, std::size_t count);
// False, the state untouched, on a processor without the SHA extensions.
bool compress_accelerated(State& state, const unsigned char* blocks, std::size_t count);
// The accelerated form where the processor has it, else the portable one.
void compress(State& state, const unsigned char* blocks, std::size_t count);

}  // namespace quillora::hash::sha256
