// HoldingProxy: an HTTP/1.1 forwarder on a free loopback port in front of a
// loopback server, for tests that need a client stopped at a known request.
//
// Each request is read whole (headers and a Content-Length body) before it
// is passed on; responses stream back unchanged. Once `pass` requests whose
// request line starts with `prefix` ("PUT /events/") have gone through, the
// next such request is held, unanswered, until
// release() or the destructor: a client stays blocked at exactly that point
// for as long as the test needs. wait_held() returns once a request is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace quillora::testing {

class HoldingProxy {
 public:
  HoldingProxy(std::uint16_t upstream_port, std::string prefix, int pass);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  // "http://127.0.0.1:<port>" followed by path.
  std::string url(std::string_view path = "/") const;
  bool held() const;
  bool wait_held(std::chrono::seconds limit) const;
  void release();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillora::testing
