// AiPeer: a loopback AI service on HttpPeer for the AI client's tests.
//
// It serves POST /v1/chat/completions (a JSON reply, or server-sent events
// when the body asks for "stream": true), POST /anthropic/v1/messages (the
// same in the Anthropic shape) and POST /v1/embeddings (one vector per input
// text, derived from the text), answering with the reply text and fragments
// the test sets. Scripted responses queued with enqueue() come first (error
// statuses, stalls, broken streams); every request is recorded. The helpers
// build the event streams and error replies the tests script. pause() holds
// the answers the peer makes itself (not the scripted ones) until resume(),
// so a test can act while a call waits on the service.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "support/http_peer.h"

namespace quillora::testing {

class AiPeer {
 public:
  AiPeer();
  ~AiPeer();
  AiPeer(const AiPeer&) = delete;
  AiPeer& operator=(const AiPeer&) = delete;

  // Requests that arrive from now on wait before their answer until resume().
  void pause();
  void resume();
  // Waits until `n` requests are held by pause() (at most `limit`); false on time-out.
  bool wait_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // "http://127.0.0.1:<port>" and the Anthropic-style base under "/anthropic".
  std::string base_url() const { return peer_.url(""); }
  std::string anthropic_base_url() const { return peer_.url("/anthropic"); }
  std::uint16_t port() const { return peer_.port(); }

  // The fragments of the next replies (joined for the non-streamed ones).
  void set_reply(std::vector<std::string> fragments);
  void enqueue(ScriptedResponse response) { peer_.enqueue(std::move(response)); }
  std::vector<RecordedRequest> requests() const { return peer_.requests(); }
  // The body of request i as JSON (members in their order).
  Json body(std::size_t i) const;

  // The vector the peer answers for a text.
  static std::vector<float> vector_of(std::string_view text);

  // Event streams: one "data:" line (and an empty line) per fragment.
  static std::string openai_event(std::string_view fragment);
  static std::string anthropic_event(std::string_view fragment);
  static std::string openai_stream(const std::vector<std::string>& fragments);
  static std::string anthropic_stream(const std::vector<std::string>& fragments);
  // A scripted answer: status and body, JSON type.
  static ScriptedResponse reply(int status, std::string body, HeaderList extra = {});
  // A 200 event stream sent in these pieces, with `delay` before each.
  static ScriptedResponse stream(std::vector<std::string> pieces,
                                 std::chrono::milliseconds delay = std::chrono::milliseconds(0));

 private:
  ScriptedResponse serve(const RecordedRequest& request) const;

  HttpPeer peer_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> fragments_{"OK"};
  bool paused_ = false;
  mutable std::size_t held_ = 0;
};

}  // namespace quillora::testing
