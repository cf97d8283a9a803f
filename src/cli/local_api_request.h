// Reading and parsing one request of the local HTTP API.
//
// A request is HTTP/1.1 with its body framed by Content-Length only (no
// transfer coding), at most kMaxRequestBytes in all and kMaxHeaderBytes of
// header block. read_api_request reads from a connected socket in pieces of
// kReadChunk bytes until the header block and the announced body are in, all
// within one deadline for the whole request, so a client that trickles bytes
// cannot hold the serving thread longer than that. Every refusal is one short
// English message (or the system's text for a read error or the deadline),
// which the server answers with "400 Bad Request". Bytes after the body are
// ignored. Nothing here writes to the socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quillora::cli {

inline constexpr std::size_t kReadChunk = 16384;
inline constexpr std::size_t kMaxRequestBytes = 1048576;
inline constexpr std::size_t kMaxHeaderBytes = 32768;
inline constexpr std::chrono::milliseconds kRequestDeadline{10'000};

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

// Reads and parses one request from the socket within `deadline`.
std::expected<ApiRequest, std::string> read_api_request(int fd,
                                                        std::chrono::milliseconds deadline = kRequestDeadline);

std::optional<std::string> content_type_value(const ApiHeaders& headers);
// The value, trimmed, is "application/json" ignoring ASCII case.
bool is_json_content_type(std::string_view value);
// The Content-Type before its first ";" passes is_json_content_type; a
// missing header counts as empty.
bool require_json_content_type(const ApiHeaders& headers);

}  // namespace quillora::cli
