// Strict reading of the link-analysis records from JSON: an object (unknown
// members skipped; a repeated member is refused by the strict parser) or the
// array form (members in declaration order). Every failure throws
// json::ParseError with the reader's own text ("missing field `x`",
// "invalid type: ..."); null is refused unless a reader says otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.h"

namespace quillora::ai::links {

class RecordReader {
 public:
  // min_len: the fewest elements the array form may have.
  RecordReader(const Json& record, std::string_view name, std::span<const std::string_view> keys,
               std::size_t min_len);

  const Json* field(std::size_t index) const;  // nullptr when absent
  const Json& required(std::size_t index) const;

  std::string string(std::size_t index) const;
  std::uint64_t u64(std::size_t index) const;
  bool boolean(std::size_t index) const;
  // Absent: nullopt; null refused.
  std::optional<std::string> optional_string(std::size_t index) const;
  // Absent or null: nullopt.
  std::optional<std::string> nullable_string(std::size_t index) const;

 private:
  const Json& record_;
  std::span<const std::string_view> keys_;
};

}  // namespace quillora::ai::links
