// Walking UTF-8 text a code point at a time, for long texts that should not
// be copied to UTF-32 first.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillora::text {

// The code point at s[i], moving i past it; ill-formed input yields U+FFFD
// per maximal ill-formed subpart, as the rest of core/text decodes.
char32_t next_code_point(std::string_view s, std::size_t& i);

}  // namespace quillora::text
