/*
 * Collects the bytes of one HTTP request, finds where it ends and splits it into its parts.
 * read_available appends to a buffer that the caller keeps between calls and runs frame_request
 * over it after each piece; once a frame comes back, parse_api_request cuts the same buffer with
 * it. Framing looks only at the headers that decide the length and skips lines without a colon,
 * while parsing refuses such lines and repeated names. No state is kept outside the buffer, so
 * each framing starts again at its first byte.
 */
#include "local_api/local_api_request.h"

#include <sys/socket.h>

#include <cerrno>
#include <vector>

#include "core/error_text.h"
#include "core/text.h"

namespace quillora::local_api {
namespace {

// These four bytes are the 4 that is added to header_end wherever the start of the body is
// computed.
constexpr std::string_view kTerminator = "\r\n\r\n";

// The header block's lines split at LF, one CR before each LF removed.
std::vector<std::string_view> lf_lines(std::string_view block) {
  // A block without LF, even an empty one, gives one line. The last line has no LF after it, so a
  // CR at its end stays.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = block.find('\n', start);
    std::string_view line = block.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

// "+"? digits, within 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  // "+5" reads as 5; a lone "+" leaves nothing and is refused, and "-5" fails at the digit test.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as unsigned overflow would wrap silently. With value
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 lowers the bound by
    // one and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Works on code points because the white space test takes one. A run of blanks gives no empty
// words, so "GET  /" is two words.
std::vector<std::string> split_white_space(std::string_view line) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : text::to_u32(line)) {
    if (text::is_white_space(c)) {
      if (!current.empty()) words.push_back(text::to_utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // The last word has no white space after it to end it.
  if (!current.empty()) words.push_back(text::to_utf8(current));
  return words;
}

}  // namespace

std::expected<std::optional<RequestFrame>, std::string> frame_request(std::string_view buffer) {
  // Applies to all that is buffered, so a complete request followed by too many extra bytes is
  // refused as well.
  if (buffer.size() > kMaxRequestBytes) return std::unexpected(std::string("request too large"));
  if (buffer.size() < 4) return std::optional<RequestFrame>{};
  const std::size_t k = buffer.find(kTerminator);
  if (k == std::string_view::npos) return std::optional<RequestFrame>{};
  if (k > kMaxHeaderBytes) return std::unexpected(std::string("request headers too large"));
  const std::string_view block = buffer.substr(0, k);
  // Only the header block has to be UTF-8; the body's bytes are not looked at here.
  if (!text::is_valid_utf8(block)) return std::unexpected(std::string("invalid HTTP headers"));

  std::optional<std::uint64_t> length;
  bool seen_length = false;
  for (const auto line : lf_lines(block)) {
    const std::size_t colon = line.find(':');
    // Passes over the request line, which normally has no colon. One with a colon, as in "GET /a:b
    // HTTP/1.1", gives the name "GET /a", which matches neither header below.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value = text::trim_white_space(line.substr(colon + 1));
    if (text::ascii_iequals(name, "transfer-encoding") && !text::ascii_iequals(value, "identity"))
      return std::unexpected(std::string("transfer encoding is not supported"));
    if (text::ascii_iequals(name, "content-length")) {
      // Refused even when both values agree, so that a single header decides where the body ends.
      if (seen_length) return std::unexpected(std::string("duplicate content-length"));
      seen_length = true;
      length = parse_length(value);
      if (!length) return std::unexpected(std::string("invalid content-length"));
    }
  }
  const std::uint64_t content_length = length.value_or(0);
  // The first test keeps the sum in the second from wrapping for a length near 2^64. With k = 100,
  // a body of 1048472 bytes gives exactly 1048576 and passes; one byte more is refused.
  if (content_length > kMaxRequestBytes || k + 4 + content_length > kMaxRequestBytes)
    return std::unexpected(std::string("request too large"));
  if (buffer.size() < k + 4 + content_length) return std::optional<RequestFrame>{};
  return std::optional<RequestFrame>{RequestFrame{k, content_length}};
}

// The frame must come from frame_request on this same buffer, because its offsets are not checked
// again here.
std::expected<ApiRequest, std::string> parse_api_request(std::string_view buffer, const RequestFrame& frame) {
  const std::string_view block = buffer.substr(0, frame.header_end);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t crlf = block.find("\r\n", start);
    parts.push_back(block.substr(start, crlf == std::string_view::npos ? std::string_view::npos : crlf - start));
    if (crlf == std::string_view::npos) break;
    start = crlf + 2;
  }
  // The loop above pushes at least one part, so parts[0] exists even for an empty block.
  const auto words = split_white_space(parts[0]);
  if (words.empty()) return std::unexpected(std::string("missing HTTP method"));
  if (words.size() == 1) return std::unexpected(std::string("missing request target"));
  if (words.size() == 2) return std::unexpected(std::string("missing HTTP version"));
  // The target has to be a path: a full URL or "*" is refused.
  if (words.size() > 3 || words[2] != "HTTP/1.1" || !words[1].starts_with('/'))
    return std::unexpected(std::string("invalid request line"));

  ApiRequest request;
  request.method = words[0];
  // "/v1/health?x=1" becomes "/v1/health"; without "?" the find gives npos and the whole target is
  // kept.
  request.path = words[1].substr(0, words[1].find('?'));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::size_t colon = parts[i].find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string("invalid HTTP header"));
    std::string name = text::ascii_lower(text::trim_white_space(parts[i].substr(0, colon)));
    // Compared after trimming and lower-casing, so "Host" and "host " count as the same header.
    if (name.empty() || request.headers.contains(name))
      return std::unexpected(std::string("duplicate or invalid HTTP header"));
    request.headers.emplace(std::move(name), text::trim_white_space(parts[i].substr(colon + 1)));
  }
  request.body.assign(buffer.substr(frame.header_end + 4, frame.content_length));
  return request;
}

std::expected<std::optional<RequestFrame>, std::string> read_available(int fd, std::string& buffer) {
  char chunk[kReadChunk];
  while (true) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The usual way out for a request still on its way: the bytes so far stay in the buffer for
      // the next call.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<RequestFrame>{};
      return std::unexpected(error_text::io_errno(errno));
    }
    // The peer has closed its sending side. A complete request would have been returned after an
    // earlier piece, so what is buffered can no longer be completed.
    if (n == 0) return std::unexpected(std::string("incomplete HTTP request"));
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Framing after each piece bounds the buffer: it never grows past kMaxRequestBytes by more
    // than one chunk, 1048576 + 16384 bytes.
    auto frame = frame_request(buffer);
    if (!frame || *frame) return frame;
  }
}

bool has_whole_head(std::string_view buffer) { return buffer.find(kTerminator) != std::string_view::npos; }

std::optional<std::string> content_type_value(const ApiHeaders& headers) {
  const auto it = headers.find("content-type");
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

bool is_json_content_type(std::string_view value) {
  return text::ascii_iequals(text::trim_white_space(value), "application/json");
}

bool require_json_content_type(const ApiHeaders& headers) {
  // Kept in a local so that the view taken from it below stays valid. "application/json;
  // charset=utf-8" is cut to "application/json".
  const std::string value = content_type_value(headers).value_or("");
  return is_json_content_type(std::string_view(value).substr(0, value.find(';')));
}

}  // namespace quillora::local_api
