// Framing and parsing of one local API request, on buffers.
#include <gtest/gtest.h>

#include "local_api/local_api_request.h"

namespace quillora::local_api {
namespace {

// The refusal, "more" while bytes are missing, or "ok METHOD PATH body".
std::string outcome(const std::string& bytes) {
  // The result has three states: an error, no frame yet because bytes are missing, or a frame. The
  // checks below must keep this order, since the value may be looked into once the error is ruled
  // out.
  const auto frame = frame_request(bytes);
  if (!frame) return frame.error();
  if (!*frame) return "more";
  // Parsing needs the same bytes that were framed, as the frame describes that buffer.
  const auto request = parse_api_request(bytes, **frame);
  if (!request) return request.error();
  return "ok " + request->method + " " + request->path + " " + request->body;
}

TEST(LocalApiRequest, FramingAndParsingTable) {
  const std::string host = "Host: 127.0.0.1:8765\r\n";
  // `+5` is read as 5, so three of the eight body bytes are left over and ignored. Two
  // Content-Length headers are refused even when they agree, and names are compared without case.
  // A declared length of 1048576 is refused from the head alone, before body bytes arrive. The
  // query is cut from the path, while the method keeps its case. The target must start with a
  // slash, and HTTP/1.0 is refused.
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"GET /v1/health HTTP/1.1\r\n" + host + "\r\n", "ok GET /v1/health "},
      {"GET /v1/health?x=1 HTTP/1.1\r\n" + host + "\r\n", "ok GET /v1/health "},
      {"get /v1/health HTTP/1.1\r\n" + host + "\r\n", "ok get /v1/health "},
      {"POST /v1/clips HTTP/1.1\r\nContent-Length: +5\r\n\r\nabcdefgh", "ok POST /v1/clips abcde"},
      {"POST /v1/clips HTTP/1.1\r\nContent-Length: 5\r\n\r\nabc", "more"},
      {"GET / HTTP/1.1\r\nHost: x", "more"},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", "invalid content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx", "duplicate content-length"},
      {"POST / HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n", "request too large"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "transfer encoding is not supported"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: Identity\r\n\r\n", "ok POST / "},
      {"\r\n\r\n", "missing HTTP method"},
      {"GET\r\n\r\n", "missing request target"},
      {"GET /\r\n\r\n", "missing HTTP version"},
      {"GET / HTTP/1.0\r\n\r\n", "invalid request line"},
      {"GET / HTTP/1.1 x\r\n\r\n", "invalid request line"},
      {"GET v1 HTTP/1.1\r\n\r\n", "invalid request line"},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", "invalid HTTP header"},
      {"GET / HTTP/1.1\r\n : x\r\n\r\n", "duplicate or invalid HTTP header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHOST: b\r\n\r\n", "duplicate or invalid HTTP header"},
      {"GET / HTTP/1.1\r\nX: \xff\r\n\r\n", "invalid HTTP headers"},
      {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n", "request headers too large"},
      {std::string(kMaxRequestBytes + 1, 'a'), "request too large"},
  };
  // Prints the first 80 bytes of a failing request, because the size cases are very long.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.want) << c.bytes.substr(0, 80);
}

TEST(LocalApiRequest, HeadersAreLowerCasedAndTrimmed) {
  const std::string bytes = "POST /v1/clips HTTP/1.1\r\nContent-TYPE:  Application/JSON; charset=utf-8 \r\n\r\n";
  const auto frame = frame_request(bytes);
  // Both layers are checked, since the next line dereferences both.
  ASSERT_TRUE(frame && *frame);
  const auto request = parse_api_request(bytes, **frame);
  ASSERT_TRUE(request);
  // The name is found in lower case and the value is trimmed, but the value keeps its own case.
  EXPECT_EQ(content_type_value(request->headers), "Application/JSON; charset=utf-8");
  EXPECT_TRUE(require_json_content_type(request->headers));
}

TEST(LocalApiRequest, JsonContentTypeTable) {
  const struct {
    const char* value;
    // The media type has to match as a whole, without regard to case, outer spaces or parameters;
    // `application/json-patch+json` merely starts the same way.
    bool json;
  } cases[] = {{"Application/JSON; charset=utf-8", true}, {" application/json ", true},
               {"application/json-patch+json", false},     {"text/json", false},
               {"", false}};
  for (const auto& c : cases) {
    ApiHeaders headers{{"content-type", c.value}};
    EXPECT_EQ(require_json_content_type(headers), c.json) << c.value;
  }
  // A missing header is refused just like a wrong one.
  EXPECT_FALSE(require_json_content_type(ApiHeaders{}));
}

}  // namespace
}  // namespace quillora::local_api
