// The reply records of the Baidu file API, read strictly from reply bodies.
//
// Each reader takes the whole body and returns the record or the read error
// text with its place ("missing field `errno` at line 1 column 11"). Keys are
// matched exactly; keys a record does not name are skipped whatever they
// hold; a key given twice, a missing required key or a value of the wrong
// kind fails the read. Values the record keeps may nest 127 levels at most;
// skipped values may nest deeper.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::sync::baidu {

inline constexpr std::size_t kKeptDepth = 127;
// How deep the reader descends into skipped values.
inline constexpr std::size_t kReadDepth = 1024;

struct ListItem {
  std::string path{};
  std::string server_filename{};
  std::int64_t size = 0;
  std::int64_t isdir = 0;
  std::int64_t server_mtime = 0;
  std::optional<std::int64_t> fs_id{};
  std::optional<std::string> md5{};
};

struct ListResponse {
  std::int64_t errno_value = 0;
  std::optional<std::vector<ListItem>> list{};
};

struct FileMetaItem {
  std::int64_t fs_id = 0;
  std::string filename{};
  std::int64_t size = 0;
  std::int64_t isdir = 0;
  std::optional<std::string> dlink{};
};

struct FileMetasResponse {
  std::int64_t errno_value = 0;
  std::optional<std::vector<FileMetaItem>> list{};
};

struct LocateResponse {
  std::optional<std::string> host{};
  std::optional<std::int64_t> errno_value{};
};

struct PrecreateResponse {
  std::int64_t errno_value = 0;
  std::optional<std::string> uploadid{};
  std::int64_t return_type = 0;
  std::optional<Json> block_list{};
};

struct CreateResponse {
  std::int64_t errno_value = 0;
  std::optional<std::string> path{};
  std::optional<std::int64_t> fs_id{};
  std::optional<std::int64_t> ctime{};
  std::optional<std::int64_t> mtime{};
};

std::expected<ListResponse, std::string> read_list_response(std::string_view body);
std::expected<FileMetasResponse, std::string> read_filemetas_response(std::string_view body);
std::expected<LocateResponse, std::string> read_locate_response(std::string_view body);
std::expected<PrecreateResponse, std::string> read_precreate_response(std::string_view body);
std::expected<CreateResponse, std::string> read_create_response(std::string_view body);

// Any JSON value with the same limits (block, delete and account replies).
std::expected<Json, std::string> read_json_value(std::string_view body);

}  // namespace quillora::sync::baidu
