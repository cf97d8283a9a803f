// Small pure pieces of the Baidu store: query values, block digests, the
// blocks a precreate still wants, the resume range check and the folder
// creation error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::sync::baidu {

// A-Z a-z 0-9 - . _ ~ stay; every other byte becomes "%XX" (upper case).
std::string baidu_query_encode(std::string_view text);
// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view block);
// An optional "+" and decimal digits only, fitting in 64 bits.
std::optional<std::uint64_t> read_unsigned(std::string_view text);
// The indexes below n that an array names (unsigned integers or their
// decimal texts), in order; every index 0..n-1 when it names none.
std::vector<std::uint64_t> parts_to_upload(const std::optional<Json>& block_list, std::uint64_t n);
// "bytes S-L/T" with S = first, S <= L < T and T = total.
bool content_range_matches(const std::optional<std::string>& value, std::uint64_t first, std::uint64_t total);
// "创建百度目录 {path}: {message}" when there is a message.
std::optional<std::string> create_dir_error(std::string_view path, const std::optional<std::string>& message);

}  // namespace quillora::sync::baidu
