/*
 * Turns change records into canonical bytes and ids, reads them back from JSON and checks them
 * before use. parse_change covers only the JSON shape; validate_change covers protocol, path, hash
 * and parents, so a record from a store needs both. validate_rel_path builds on
 * non_portable_reason, which gives the specific cause. The remaining functions derive fingerprints
 * and store paths, and no state is shared.
 */
#include "sync/ledger/change.h"


#include "core/hash.h"
#include "core/text.h"
#include "sync/engine/sync_paths.h"

namespace quillora::sync::ledger {

std::string json_string(std::string_view text) { return json::quoted(text); }

// The event id hashes these bytes, so any change in key order, spacing or escaping gives every
// record a new id. A deletion reads
// {"protocol":4,"rel":"a.md","hash":null,"parents":[],"nonce":"n"}. Parents are written in the
// order held, so reordering them also changes the id.
std::string canonical_change_json(const Change& change) {
  std::string out = "{\"protocol\":";
  out += std::to_string(change.protocol);
  out += ",\"rel\":";
  out += json_string(change.rel);
  out += ",\"hash\":";
  out += change.hash ? json_string(*change.hash) : std::string("null");
  out += ",\"parents\":[";
  for (std::size_t i = 0; i < change.parents.size(); ++i) {
    if (i) out.push_back(',');
    out += json_string(change.parents[i]);
  }
  out += "],\"nonce\":";
  out += json_string(change.nonce);
  out.push_back('}');
  return out;
}

std::string change_event_id(const Change& change) { return hash::sha256_hex(canonical_change_json(change)); }

Change change_from_json(const Json& value) {
  if (!value.is_object()) throw json::invalid_type(value, "struct Change");
  Change c;
  const Json* protocol = json::record_field(value, 0, "protocol");
  const Json* rel = json::record_field(value, 1, "rel");
  const Json* hash = json::record_field(value, 2, "hash");
  const Json* parents = json::record_field(value, 3, "parents");
  const Json* nonce = json::record_field(value, 4, "nonce");
  // Missing keys are reported in declaration order before any value's type is looked at.
  if (!protocol) throw json::ParseError("missing field `protocol`");
  if (!rel) throw json::ParseError("missing field `rel`");
  if (!parents) throw json::ParseError("missing field `parents`");
  if (!nonce) throw json::ParseError("missing field `nonce`");
  c.protocol = json::as_u32(*protocol);
  c.rel = json::as_string(*rel);
  // An absent hash and an explicit null both mean deletion, and since the canonical form writes
  // null for both, they share one id.
  if (hash && !hash->is_null()) c.hash = json::as_string(*hash);
  if (!parents->is_array()) throw json::invalid_type(*parents, "a sequence");
  c.parents.reserve(parents->size());
  for (const auto& p : *parents) c.parents.push_back(json::as_string(p));
  c.nonce = json::as_string(*nonce);
  return c;
}

Result<Change> parse_change(std::string_view bytes) {
  try {
    return change_from_json(json::parse_strict(bytes));
  } catch (const json::ParseError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

namespace {

bool reserved_stem(std::string_view segment) {
  // The stem ends at the first dot, so "con.tar.md" is reserved, while ".gitignore" has an empty
  // stem and passes.
  const std::string_view stem = segment.substr(0, segment.find('.'));
  if (stem.empty()) return false;
  std::string up(stem);
  for (auto& ch : up)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  // "COM1" to "COM9" and "LPT1" to "LPT9" match; "COM0" and the five-character "COM10" do not.
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

}  // namespace

std::optional<std::string_view> non_portable_reason(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return "路径为空或以 / 开头";
  for (std::size_t i = 0; i < rel.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // for control characters, refusing every non-ASCII name.
    const auto c = static_cast<unsigned char>(rel[i]);
    if (c == ':') return "名称含有冒号";
    if (c == '\\') return "名称含有反斜杠";
    if (c < 0x20 || c == 0x7f) return "名称含有控制字符";
    // U+0080..U+009F in UTF-8: C2 80..C2 9F
    if (c == 0xc2 && i + 1 < rel.size()) {
      const auto n = static_cast<unsigned char>(rel[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return "名称含有控制字符";
    }
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = rel.find('/', start);
    const std::string_view seg = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A trailing "/" leaves an empty last segment, so "a/" is refused here. "." and ".." must be
    // tested before the trailing-dot rule to get their own message.
    if (seg.empty() || seg == "." || seg == "..") return "路径含有空的、. 或 .. 的层级";
    if (seg.back() == ' ' || seg.back() == '.') return "名称以空格或点结尾";
    if (reserved_stem(seg)) return "名称是 Windows 保留名";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> validate_rel_path(std::string_view rel) {
  if (non_portable_reason(rel)) return std::string(kInvalidPathPrefix) + std::string(rel);
  return std::nullopt;
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string> validate_change(const Change& change) {
  // Protocol comes first, so a record of another version asks for an upgrade instead of being
  // called invalid.
  if (change.protocol != kProtocol) return std::string(kProtocolMismatch);
  if (auto bad = validate_rel_path(change.rel)) return bad;
  if (engine::is_internal_sync_path(change.rel)) return std::string(kReservedPathPrefix) + change.rel;
  if (change.hash && !is_hex_digest(*change.hash)) return std::string(kInvalidChange);
  // 4096 parents pass and 4097 fail; the cap is tested before the loop over them.
  if (change.parents.size() > kMaxParents) return std::string(kInvalidChange);
  for (const auto& p : change.parents)
    if (!is_hex_digest(p)) return std::string(kInvalidChange);
  return std::nullopt;
}

std::optional<std::string> remote_entry_fingerprint(const remote::RemoteEntry* entry) {
  if (!entry || !entry->content_tag) return std::nullopt;
  const std::string tag = text::trim_white_space(*entry->content_tag);
  // In HTTP a "W/" tag is a weak validator: it may stay the same although the bytes differ, so it
  // cannot vouch for content.
  if (tag.empty() || (tag.size() > 1 && tag.starts_with("W/"))) return std::nullopt;
  // Size 12 with the tag "abc", quotes included, hashes [12,"\"abc\""]; quoting keeps the size and
  // the tag clearly apart.
  return hash::sha256_hex("[" + std::to_string(entry->size) + "," + json_string(tag) + "]");
}

// The path depends on the content hash alone, so files with equal content share one object.
std::string object_path(std::string_view content_hash) {
  return std::string(kObjectsDir) + "/" + std::string(content_hash);
}

std::string event_path(std::string_view event_id) {
  return std::string(kEventsDir) + "/" + std::string(event_id) + ".json";
}

}  // namespace quillora::sync::ledger
