// The query of a quillora:// link: "&"-separated "name=value" pairs.
//
// Components are percent-decoded ("+" is a space, "%XX" the byte it spells,
// any other "%" stays) and read as UTF-8 with invalid sequences replaced by
// U+FFFD. A pair without "=" is skipped; a later name replaces an earlier one.
// Never fails.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quillora::cli {

using LinkQuery = std::map<std::string, std::string>;

std::string decode_query_component(std::string_view component);
LinkQuery parse_link_query(std::string_view query);

}  // namespace quillora::cli
