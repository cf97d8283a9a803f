// UUIDs and random bytes.
//
// new_v4 draws 16 bytes from the kernel's random source (getrandom(2)),
// sets the version and variant bits and writes the hyphenated lower-case form.
// parse accepts the hyphenated form, 32 hex digits, the braced form and the
// "urn:uuid:" form, in either letter case, and refuses anything else.
// random_bytes throws quillora::Error when the random source fails.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::uuid {

using Bytes = std::array<unsigned char, 16>;

std::string new_v4();
std::optional<Bytes> parse(std::string_view text);
std::string to_hyphenated(const Bytes& bytes);
std::string simple_hex(const Bytes& bytes);

void random_bytes(unsigned char* out, std::size_t n);
// 2 * bytes lower-case hex digits.
std::string random_hex(std::size_t bytes);

}  // namespace quillora::uuid
