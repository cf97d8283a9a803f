/*
 * Answers an AI client's requests in two chat formats and for embeddings, building the chat
 * replies from one shared list of fragments. HttpPeer hands requests to serve(), which waits while
 * the peer is paused, copies the fragments under mutex_ and then builds the reply without the
 * lock. The condition variable works in both directions: serve() reports a newly held request to
 * wait_held(), and resume() wakes the held ones. The static builders produce the same event text
 * for scripted responses as for the peer's own.
 */
#include "support/ai_peer.h"

namespace quillora::testing {

AiPeer::AiPeer() : peer_([this](const RecordedRequest& r) { return serve(r); }) {}

// Runs before the members are destroyed, so a request still held by pause() is let go; otherwise
// it would wait for a resume() that can no longer come.
AiPeer::~AiPeer() { resume(); }

void AiPeer::pause() {
  std::lock_guard lock(mutex_);
  paused_ = true;
}

void AiPeer::resume() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  changed_.notify_all();
}

// The count is checked before waiting, so requests held before the call are included. On time-out
// the result is whether the count has been reached by then.
bool AiPeer::wait_held(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
}

void AiPeer::set_reply(std::vector<std::string> fragments) {
  std::lock_guard lock(mutex_);
  fragments_ = std::move(fragments);
}

// An index past the last request gives a null Json instead of failing; a recorded body that is not
// JSON throws.
Json AiPeer::body(std::size_t i) const {
  const auto all = requests();
  return i < all.size() ? Json::parse(all[i].body) : Json();
}

// Three numbers a test can work out by hand: length in bytes, sum of the bytes, first byte. "ab"
// gives 2, 195, 97, and empty text gives three zeros. Bytes are read as unsigned so that UTF-8
// text adds no negative values.
std::vector<float> AiPeer::vector_of(std::string_view text) {
  float sum = 0;
  for (unsigned char c : text) sum += c;
  return {static_cast<float>(text.size()), sum, text.empty() ? 0.0f : static_cast<float>(static_cast<unsigned char>(text[0]))};
}

std::string AiPeer::openai_event(std::string_view fragment) {
  return "data: " + Json{{"choices", Json::array({Json{{"delta", Json{{"content", std::string(fragment)}}}}})}}.dump() +
         "\n\n";
}

std::string AiPeer::anthropic_event(std::string_view fragment) {
  return "event: content_block_delta\ndata: " +
         Json{{"type", "content_block_delta"},
              {"index", 0},
              {"delta", Json{{"type", "text_delta"}, {"text", std::string(fragment)}}}}
             .dump() +
         "\n\n";
}

// The first event carries a role and null content, so a client has to pass over an event without
// text. Two fragments make four events: the role, the two texts and [DONE].
std::string AiPeer::openai_stream(const std::vector<std::string>& fragments) {
  std::string s = "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\",\"content\":null}}]}\n\n";
  for (const auto& f : fragments) s += openai_event(f);
  return s + "data: [DONE]\n\n";
}

std::string AiPeer::anthropic_stream(const std::vector<std::string>& fragments) {
  std::string s = "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{}}\n\n";
  for (const auto& f : fragments) s += anthropic_event(f);
  return s + "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

ScriptedResponse AiPeer::reply(int status, std::string body, HeaderList extra) {
  ScriptedResponse r{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

ScriptedResponse AiPeer::stream(std::vector<std::string> pieces, std::chrono::milliseconds delay) {
  return ScriptedResponse{.status = 200,
                          .headers = {{"Content-Type", "text/event-stream"}},
                          .chunks = std::move(pieces),
                          .chunk_delay = delay};
}

ScriptedResponse AiPeer::serve(const RecordedRequest& request) const {
  std::vector<std::string> fragments;
  {
    std::unique_lock lock(mutex_);
    if (paused_) {
      // Counted and announced before the wait, so wait_held() can see this request. The wait has
      // its own condition because changed_ is also signalled whenever another request becomes
      // held.
      ++held_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !paused_; });
      --held_;
    }
    // Copied after the pause, so a set_reply() made while a request is held still decides its
    // answer.
    fragments = fragments_;
  }
  std::string joined;
  for (const auto& f : fragments) joined += f;
  if (request.method != "POST") return reply(405, R"({"error":"method"})");
  Json body;
  try {
    body = Json::parse(request.body);
  } catch (const std::exception&) {
    return reply(400, R"({"error":"body is not JSON"})");
  }
  // A body without "stream" is answered as a single JSON reply.
  const bool streamed = body.value("stream", false);
  if (request.target == "/v1/chat/completions") {
    if (streamed) return stream({openai_stream(fragments)});
    return reply(200, Json{{"id", "c1"},
                           {"choices", Json::array({Json{{"index", 0},
                                                         {"message", Json{{"role", "assistant"}, {"content", joined}}},
                                                         {"finish_reason", "stop"}}})}}
                          .dump());
  }
  if (request.target == "/anthropic/v1/messages") {
    if (streamed) return stream({anthropic_stream(fragments)});
    return reply(200, Json{{"id", "m1"}, {"content", Json::array({Json{{"type", "text"}, {"text", joined}}})}}.dump());
  }
  if (request.target == "/v1/embeddings") {
    Json data = Json::array();
    std::size_t i = 0;
    // Vectors are returned in input order, and index carries the position of the text each one
    // belongs to.
    for (const auto& input : body.at("input")) {
      data.push_back(Json{{"object", "embedding"}, {"index", i++}, {"embedding", vector_of(input.get<std::string>())}});
    }
    return reply(200, Json{{"data", data}, {"model", body.value("model", "")}}.dump());
  }
  return reply(404, R"({"error":"not found"})");
}

}  // namespace quillora::testing
