// JSON values: quillora::Json for generic values (object keys in byte order)
// and quillora::OrderedJson where a record's member order is fixed.
// Outside input is read through the strict reader in this module.
#pragma once

#include <nlohmann/json.hpp>

namespace quillora {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

}  // namespace quillora
