// Repeated member names in JSON records that otherwise allow them.
//
// The strict reader refuses a repeated name in every object. Some stored
// records refuse it only at record level and let the value of an inner map
// (the manifest's files) or of a skipped member keep its last occurrence.
// Such texts are read with repeats allowed and then checked here for the
// objects that are records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::sync::engine {

// Path of an object from the top: member names, "#" for array elements.
using JsonPath = std::vector<std::string>;

// The first name repeated in an object whose path `is_record` accepts, or
// nullopt (also for text that is not JSON; the reader reports that).
std::optional<std::string> repeated_record_member(std::string_view text,
                                                  const std::function<bool(const JsonPath&)>& is_record);

}  // namespace quillora::sync::engine
