// Reading and parsing one request of the local HTTP API.
//
// A request is HTTP/1.1 with its body framed by Content-Length only (no
// transfer coding), at most kMaxRequestBytes in all and kMaxHeaderBytes of
// header block. read_available takes what a connected socket holds now,
// without waiting, in pieces of kReadChunk bytes, so one thread can read many
// connections side by side; the server bounds the time a request may take
// (kHeadDeadline for the header block, kRequestDeadline for all of it).
// Every refusal is one short English message (or the system's text for a
// read error or a deadline), which the server answers with "400 Bad
// Request". Bytes after the body are ignored. Nothing here writes to the
// socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::local_api {

inline constexpr std::size_t kReadChunk = 16384;
inline constexpr std::size_t kMaxRequestBytes = 1048576;
inline constexpr std::size_t kMaxHeaderBytes = 32768;
inline constexpr std::chrono::milliseconds kRequestDeadline{10'000};
inline constexpr std::chrono::milliseconds kHeadDeadline{2'000};

// Header names trimmed with their ASCII letters lower-cased; values trimmed.
using ApiHeaders = std::map<std::string, std::string, std::less<>>;

struct ApiRequest {
  std::string method;
  std::string path;  // the target before its first "?"
  ApiHeaders headers;
  std::string body;
};

// Where a buffered request ends: the offset of the first CR LF CR LF and the
// announced body length.
struct RequestFrame {
  std::size_t header_end = 0;
  std::uint64_t content_length = 0;
};

// The frame once the whole request is buffered; none while more bytes are
// needed; the refusal otherwise.
std::expected<std::optional<RequestFrame>, std::string> frame_request(std::string_view buffer);

// Request line, headers and body of a buffer that frame_request accepted.
std::expected<ApiRequest, std::string> parse_api_request(std::string_view buffer, const RequestFrame& frame);

// Appends to `buffer` what the socket holds now (reading until it would
// block or the request is complete): the frame once the whole request is
// buffered, none while more is needed, the refusal otherwise ("incomplete
// HTTP request" when the peer closed first).
std::expected<std::optional<RequestFrame>, std::string> read_available(int fd, std::string& buffer);
// The header block is buffered.
bool has_whole_head(std::string_view buffer);

std::optional<std::string> content_type_value(const ApiHeaders& headers);
// The value, trimmed, is "application/json" ignoring ASCII case.
bool is_json_content_type(std::string_view value);
// The Content-Type before its first ";" passes is_json_content_type; a
// missing header counts as empty.
bool require_json_content_type(const ApiHeaders& headers);

}  // namespace quillora::local_api
