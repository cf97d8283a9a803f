// member_names: the member names of a JSON object in the order it writes them,
// for tests about a record's member order.
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace quillora::testing {

inline std::vector<std::string> member_names(const Json& object) {
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) names.push_back(name);
  return names;
}

}  // namespace quillora::testing
