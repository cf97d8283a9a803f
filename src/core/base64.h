// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe
// alphabet with or without padding.
//
// Decoding is strict and answers nullopt for any character outside the
// alphabet (white space included), padding in the wrong place or of the wrong
// length, a missing pad where padding is required, and non-zero trailing bits
// (a non-canonical encoding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillora::base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

// URL-safe alphabet ("-" and "_"). With pad, output is padded and input must
// be; without, output has no padding and input must have none.
std::string encode_url(std::string_view bytes, bool pad);
std::optional<std::string> decode_url(std::string_view text, bool pad);

}  // namespace quillora::base64
