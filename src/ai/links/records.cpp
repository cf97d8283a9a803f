/*
 * Reads the members of one JSON record by their index in a key list. The constructor checks the
 * record's shape and length once; the getters then find a member through field or required and
 * convert it strictly. The reader keeps a reference and a span, so the record and the key array
 * must outlive it, and an index must lie within the keys.
 */
#include "ai/links/records.h"

namespace quillora::ai::links {

RecordReader::RecordReader(const Json& record, std::string_view name, std::span<const std::string_view> keys,
                           std::size_t min_len)
    : record_(record), keys_(keys) {
  json::require_record(record, name, min_len, keys.size());
}

const Json* RecordReader::field(std::size_t index) const { return json::record_field(record_, index, keys_[index]); }

const Json& RecordReader::required(std::size_t index) const {
  const Json* v = field(index);
  if (!v) throw json::ParseError("missing field `" + std::string(keys_[index]) + "`", &record_, json::Anchor::kValueEnd);
  return *v;
}

std::string RecordReader::string(std::size_t index) const { return json::as_string(required(index)); }
std::uint64_t RecordReader::u64(std::size_t index) const {
  // Signed values from 0 up are converted here; a negative one goes on to as_u64.
  const Json& v = required(index);
  // A value built in memory may hold a non-negative integer as signed.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return json::as_u64(v);
}
bool RecordReader::boolean(std::size_t index) const { return json::as_bool(required(index)); }

std::optional<std::string> RecordReader::optional_string(std::size_t index) const {
  const Json* v = field(index);
  if (!v) return std::nullopt;
  return json::as_string(*v);
}

std::optional<std::string> RecordReader::nullable_string(std::size_t index) const {
  const Json* v = field(index);
  if (!v || v->is_null()) return std::nullopt;
  return json::as_string(*v);
}

}  // namespace quillora::ai::links
