/*
 * Turns reply bodies into typed records or an error text. Each record reader gives read_body a
 * lambda that fills a local record through read_record, which matches the object's keys against a
 * table of fields and runs the setter of each match. Bad input is thrown as json::ParseError at
 * whatever depth it is found and becomes the returned text in read_body, so a half-filled record
 * is never handed out. Values kept whole as Json get an extra nesting check.
 */
#include "sync/baidu/records.h"

#include <fmt/core.h>

#include <functional>
#include <initializer_list>

namespace quillora::sync::baidu {
namespace {

// One row of a record's table. Its setter holds a reference into the record being filled, so a row
// must not be used after that record is gone.
struct Field {
  std::string_view key;
  bool required;
  // When set, a JSON null counts as seen but leaves the target at its default; when clear, null
  // goes to the setter like any other value.
  bool null_is_absent;
  std::function<void(const Json&)> read;
};

// Reads the members in body order, then reports the first required key not
// seen (in declared order) at the record's closing brace.
void read_record(const Json& value, std::string_view struct_name, std::initializer_list<Field> fields) {
  if (!value.is_object()) throw json::invalid_type(value, fmt::format("struct {}", struct_name));
  std::vector<bool> seen(fields.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t index = 0;
    for (const Field& field : fields) {
      if (field.key == it.key()) {
        seen[index] = true;
        // A setter may throw, so a value of the wrong kind is reported before any missing key is
        // looked for.
        if (!(field.null_is_absent && it->is_null())) field.read(*it);
        break;
      }
      ++index;
    }
  }
  // For a ListItem given as {"size":1} this names `path`, the first required row, though
  // server_filename and others are missing too.
  std::size_t index = 0;
  for (const Field& field : fields) {
    if (field.required && !seen[index]) {
      throw json::ParseError(fmt::format("missing field `{}`", field.key), &value, json::Anchor::kValueEnd);
    }
    ++index;
  }
}

// Levels of nesting: a scalar is 0, [] is 1 and [[1]] is 2. It recurses once per level, which the
// parse limit kReadDepth bounds.
std::size_t depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const Json& child : value) deepest = std::max(deepest, depth_of(child));
  return deepest + 1;
}

// A kept value below the body's own object (level 1) may reach level 127.
void check_kept_depth(const Json& value, std::size_t level) {
  // The value itself sits on the given level, hence the -1: at level 2 a depth of 126 gives 127
  // and passes, 127 gives 128 and fails.
  if (depth_of(value) + level - 1 > kKeptDepth) {
    throw json::ParseError("recursion limit exceeded", &value, json::Anchor::kValueStart);
  }
}

// One bad item throws out of the loop, so the list is read whole or not at all.
template <class T>
std::vector<T> read_list(const Json& value, const std::function<T(const Json&)>& read_item) {
  if (!value.is_array()) throw json::invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const Json& item : value) out.push_back(read_item(item));
  return out;
}

// These setters capture their target by reference and assign only when called, so an optional
// target stays empty when its key is absent or null.
auto i64_into(std::int64_t& target) {
  return [&target](const Json& v) { target = json::as_i64(v); };
}
auto opt_i64_into(std::optional<std::int64_t>& target) {
  return [&target](const Json& v) { target = json::as_i64(v); };
}
auto string_into(std::string& target) {
  return [&target](const Json& v) { target = json::as_string(v); };
}
auto opt_string_into(std::optional<std::string>& target) {
  return [&target](const Json& v) { target = json::as_string(v); };
}

ListItem read_list_item(const Json& v) {
  ListItem item;
  read_record(v, "ListItem",
              {{"path", true, false, string_into(item.path)},
               {"server_filename", true, false, string_into(item.server_filename)},
               {"size", true, false, i64_into(item.size)},
               {"isdir", true, false, i64_into(item.isdir)},
               {"server_mtime", true, false, i64_into(item.server_mtime)},
               {"fs_id", false, true, opt_i64_into(item.fs_id)},
               {"md5", false, true, opt_string_into(item.md5)}});
  return item;
}

FileMetaItem read_filemeta_item(const Json& v) {
  FileMetaItem item;
  read_record(v, "FileMetaItem",
              {{"fs_id", true, false, i64_into(item.fs_id)},
               {"filename", true, false, string_into(item.filename)},
               {"size", true, false, i64_into(item.size)},
               {"isdir", true, false, i64_into(item.isdir)},
               {"dlink", false, true, opt_string_into(item.dlink)}});
  return item;
}

// Parsing and field reading share one try, so a ParseError from either ends as its text; other
// exception types pass through to the caller.
template <class R>
std::expected<R, std::string> read_body(std::string_view body, const std::function<R(const Json&)>& read) {
  try {
    const json::Document doc = json::parse_document(body, {.max_depth = kReadDepth});
    return doc.read([&](const Json& v) { return read(v); });
  } catch (const json::ParseError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<ListResponse, std::string> read_list_response(std::string_view body) {
  return read_body<ListResponse>(body, [](const Json& v) {
    ListResponse r;
    read_record(v, "ListResponse",
                {{"errno", true, false, i64_into(r.errno_value)},
                 {"list", false, true, [&](const Json& list) {
                    // Set only from an array, so a caller can tell an absent or null list (empty
                    // optional) from [] (empty vector).
                    r.list = read_list<ListItem>(list, read_list_item);
                  }}});
    return r;
  });
}

std::expected<FileMetasResponse, std::string> read_filemetas_response(std::string_view body) {
  return read_body<FileMetasResponse>(body, [](const Json& v) {
    FileMetasResponse r;
    read_record(v, "FileMetasResponse",
                {{"errno", true, false, i64_into(r.errno_value)},
                 {"list", false, true, [&](const Json& list) {
                    r.list = read_list<FileMetaItem>(list, read_filemeta_item);
                  }}});
    return r;
  });
}

std::expected<LocateResponse, std::string> read_locate_response(std::string_view body) {
  return read_body<LocateResponse>(body, [](const Json& v) {
    LocateResponse r;
    read_record(v, "LocateResponse",
                {{"host", false, true, opt_string_into(r.host)}, {"errno", false, true, opt_i64_into(r.errno_value)}});
    return r;
  });
}

std::expected<PrecreateResponse, std::string> read_precreate_response(std::string_view body) {
  return read_body<PrecreateResponse>(body, [](const Json& v) {
    // return_type may be absent and then stays 0, but an explicit null is not treated as absent.
    PrecreateResponse r;
    read_record(v, "PrecreateResponse",
                {{"errno", true, false, i64_into(r.errno_value)},
                 {"uploadid", false, true, opt_string_into(r.uploadid)},
                 {"return_type", false, false, i64_into(r.return_type)},
                 {"block_list", false, true, [&](const Json& list) {
                    // The body's object is level 1, so block_list starts at level 2. The check
                    // comes before the copy.
                    check_kept_depth(list, 2);
                    r.block_list = list;
                  }}});
    return r;
  });
}

std::expected<CreateResponse, std::string> read_create_response(std::string_view body) {
  return read_body<CreateResponse>(body, [](const Json& v) {
    CreateResponse r;
    read_record(v, "CreateResponse",
                {{"errno", true, false, i64_into(r.errno_value)},
                 {"path", false, true, opt_string_into(r.path)},
                 {"fs_id", false, true, opt_i64_into(r.fs_id)},
                 {"ctime", false, true, opt_i64_into(r.ctime)},
                 {"mtime", false, true, opt_i64_into(r.mtime)}});
    return r;
  });
}

std::expected<Json, std::string> read_json_value(std::string_view body) {
  try {
    Json value = json::parse_strict(body, {.max_depth = kReadDepth});
    // The whole value is kept, so the limit applies from its root: depth 127 passes and 128 fails.
    if (depth_of(value) > kKeptDepth) return std::unexpected(std::string("recursion limit exceeded"));
    return value;
  } catch (const json::ParseError& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace quillora::sync::baidu
