/*
 * Turns the remote manifest and deletion log from JSON into records and back, and fetches them
 * through the round's wait. A read has three results: a record, nullopt when the remote has no
 * such file, or an error. Damaged content first becomes an Error with a prefix naming the file's
 * kind, then a StoreError, so a caller handles it like a failed download.
 */
#include "sync/engine/remote_metadata.h"

#include "core/error.h"
#include "core/json.h"
#include "sync/engine/record_keys.h"

namespace quillora::sync::engine {

namespace {

// A strict parse with repeats allowed except in the objects that are records.
json::Document parse_record_text(std::string_view bytes, const std::function<bool(const JsonPath&)>& is_record) {
  json::StrictOptions options;
  // This switch covers the whole text, so records need the second pass below. That pass comes
  // after the parse, when the text is known to be valid JSON and nullopt can mean that nothing is
  // repeated.
  options.reject_duplicates = false;
  json::Document doc = json::parse_document(bytes, options);
  if (const auto repeated = repeated_record_member(bytes, is_record))
    throw json::ParseError("duplicate field `" + *repeated + "`");
  return doc;
}

const Json& required(const Json& record, std::size_t index, std::string_view name) {
  const Json* value = json::record_field(record, index, name);
  if (value == nullptr)
    throw json::ParseError("missing field `" + std::string(name) + "`", &record, json::Anchor::kValueEnd);
  return *value;
}

// Adds the prefix to parse errors; exceptions of other types pass through unchanged.
template <class T, class F>
T read_damaged(std::string_view prefix, F&& read) {
  try {
    return read();
  } catch (const json::ParseError& e) {
    throw Error(std::string(prefix) + e.what());
  }
}

DeleteEntry read_entry(const Json& record) {
  json::require_record(record, "DeleteEntry", 2, 3);
  DeleteEntry entry;
  entry.rel_path = json::as_string(required(record, 0, "rel_path"));
  entry.deleted_at = json::as_string(required(record, 1, "deleted_at"));
  // The hash may be missing, which is why two fields are enough above; the entry then keeps its
  // default hash.
  if (const Json* hash = json::record_field(record, 2, "hash")) entry.hash = json::as_string(*hash);
  return entry;
}

template <class Record, class Parse>
std::expected<std::optional<Record>, StoreError> read_remote(local_operation::RoundFrame& frame,
                                                              const remote::RemoteBackend& backend,
                                                              std::string_view file, Parse&& parse) {
  auto bytes = frame.wait([&](std::stop_token stop) { return remote::download(backend, file, std::nullopt, stop); });
  if (!bytes) {
    // Absence is a success with an empty optional. Reported as an error, it would end a first sync
    // before it could create the files.
    if (is_not_found(bytes.error())) return std::optional<Record>();
    return std::unexpected(std::move(bytes.error()));
  }
  try {
    return std::optional<Record>(parse(*bytes));
  } catch (const Error& e) {
    return std::unexpected(StoreError(e.what()));
  }
}

// Compact UTF-8; text that is not UTF-8 fails with the writer's message.
std::string dump_strict(const Json& value) {
  // The strict handler throws on invalid UTF-8 instead of putting in replacement characters, which
  // would silently change a path into a different one.
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace

Manifest parse_manifest(std::string_view bytes) {
  return read_damaged<Manifest>(kManifestDamagedPrefix, [&] {
    // Just the top object is a record here. {"files":{},"files":{}} is refused, while a path
    // repeated inside the files map keeps its last hash.
    const json::Document doc = parse_record_text(bytes, [](const JsonPath& path) { return path.empty(); });
    return doc.read([](const Json& record) {
      json::require_record(record, "Manifest", 1, 1);
      const Json& files = required(record, 0, "files");
      if (!files.is_object()) throw json::invalid_type(files, "a map");
      Manifest manifest;
      // One hash that is not a string makes the whole manifest damaged; entries are not dropped
      // one by one.
      for (const auto& [path, hash] : files.items()) manifest.files[path] = json::as_string(hash);
      return manifest;
    });
  });
}

DeletedLog parse_deleted_log(std::string_view bytes) {
  return read_damaged<DeletedLog>(kDeletedLogDamagedPrefix, [&] {
    // Accepts the top object and the elements of the "deleted" array, so an entry with two "hash"
    // members is refused.
    const json::Document doc = parse_record_text(bytes, [](const JsonPath& path) {
      return path.empty() || (path.size() == 2 && path[0] == "deleted" && path[1] == "#");
    });
    return doc.read([](const Json& record) {
      json::require_record(record, "DeletedLog", 1, 1);
      const Json& deleted = required(record, 0, "deleted");
      if (!deleted.is_array()) throw json::invalid_type(deleted, "a sequence");
      DeletedLog log;
      for (const Json& entry : deleted) log.deleted.push_back(read_entry(entry));
      return log;
    });
  });
}

std::string serialize_manifest(const Manifest& manifest) {
  Json files = Json::object();
  for (const auto& [path, hash] : manifest.files) files[path] = hash;
  return dump_strict(Json{{"files", std::move(files)}});
}

std::string serialize_deleted_log(const DeletedLog& log) {
  Json deleted = Json::array();
  for (const auto& e : log.deleted)
    deleted.push_back(Json{{"rel_path", e.rel_path}, {"deleted_at", e.deleted_at}, {"hash", e.hash}});
  return dump_strict(Json{{"deleted", std::move(deleted)}});
}

std::expected<std::optional<Manifest>, StoreError> read_remote_manifest(local_operation::RoundFrame& frame,
                                                                        const remote::RemoteBackend& backend) {
  return read_remote<Manifest>(frame, backend, kManifestFile, parse_manifest);
}

std::expected<std::optional<DeletedLog>, StoreError> read_remote_deleted_log(
    local_operation::RoundFrame& frame, const remote::RemoteBackend& backend) {
  return read_remote<DeletedLog>(frame, backend, kDeletedLogFile, parse_deleted_log);
}

// An absent file equals one without entries. On a first sync the snapshot is empty and the second
// read finds no file, and the round may still commit.
bool same_manifest(const std::optional<Manifest>& a, const std::optional<Manifest>& b) {
  return a.value_or(Manifest{}) == b.value_or(Manifest{});
}

bool same_deleted_log(const std::optional<DeletedLog>& a, const std::optional<DeletedLog>& b) {
  return a.value_or(DeletedLog{}) == b.value_or(DeletedLog{});
}

}  // namespace quillora::sync::engine
