/*
 * Answers chat and embedding POSTs with replies computed from the request, so a test can predict
 * them and then bend them with a chosen fault. The peer hands a request to serve, which parses the
 * body, routes on the target and builds the JSON reply, using review_reply for the chat text. The
 * setters and the serving code share their settings under mutex_, so a test may change them
 * between requests.
 */
#include "support/link_peer.h"

#include <cmath>
#include <limits>

#include "core/hash.h"
#include "core/text.h"

namespace quillora::testing {

namespace {

ScriptedResponse json_reply(int status, std::string body) {
  return ScriptedResponse{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// The content is a JSON string, so review decisions are encoded twice and the client has to parse
// the message text again.
std::string chat_body(const std::optional<std::string>& content) {
  Json message = Json{{"role", "assistant"}};
  message["content"] = content ? Json(*content) : Json(nullptr);
  return Json{{"id", "c1"},
              {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}}
      .dump();
}

}  // namespace

// The callback captures this. peer_ is the last member, so the settings it reads are built before
// the peer and destroyed after it.
LinkPeer::LinkPeer(std::chrono::seconds lifetime)
    : peer_([this](const RecordedRequest& r) { return serve(r); }, std::nullopt, lifetime) {}

void LinkPeer::set_review_fault(ReviewFault f) {
  std::lock_guard lock(mutex_);
  review_fault_ = f;
}
void LinkPeer::set_embed_fault(EmbedFault f) {
  std::lock_guard lock(mutex_);
  embed_fault_ = f;
}
void LinkPeer::set_dimension(std::size_t d) {
  std::lock_guard lock(mutex_);
  dim_ = d;
}
void LinkPeer::set_reason(std::string reason) {
  std::lock_guard lock(mutex_);
  reason_ = std::move(reason);
}
void LinkPeer::set_relation(std::optional<std::string> relation) {
  std::lock_guard lock(mutex_);
  relation_ = std::move(relation);
}
void LinkPeer::set_reply_override(std::optional<std::string> reply) {
  std::lock_guard lock(mutex_);
  reply_override_ = std::move(reply);
}

std::size_t LinkPeer::chat_count() const {
  std::size_t n = 0;
  for (const auto& r : requests()) n += r.target == "/v1/chat/completions";
  return n;
}

std::size_t LinkPeer::embed_count() const {
  std::size_t n = 0;
  for (const auto& r : requests()) n += r.target == "/v1/embeddings";
  return n;
}

std::vector<std::vector<std::string>> LinkPeer::embed_inputs() const {
  std::vector<std::vector<std::string>> out;
  // An embedding request whose body is not JSON, or has no "input" array of strings, makes this
  // throw.
  for (const auto& r : requests())
    if (r.target == "/v1/embeddings") out.push_back(Json::parse(r.body).at("input").get<std::vector<std::string>>());
  return out;
}

std::vector<float> LinkPeer::vector_of(std::string_view text, std::size_t dim) {
  const auto digest = hash::sha256_raw(text);
  std::vector<float> v(dim);
  // The same text gives the same vector, so a test can recompute what the service sent. The 0.01
  // keeps a zero byte from becoming a zero component; dimensions past the digest's length reuse
  // its bytes from the start.
  for (std::size_t i = 0; i < dim; ++i) v[i] = static_cast<float>(digest[i % digest.size()]) / 255.0f + 0.01f;
  return v;
}

void LinkPeer::set_review_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  review_delay_ = delay;
}

ScriptedResponse LinkPeer::status(int code) { return json_reply(code, R"({"error":{"message":"scripted"}})"); }

ScriptedResponse LinkPeer::stall(std::chrono::milliseconds delay) {
  // The reply is a valid empty result, so lateness is its only fault.
  ScriptedResponse r = json_reply(200, chat_body(std::string(R"({"links":[]})")));
  r.delay = delay;
  return r;
}

ScriptedResponse LinkPeer::cut_body() {
  ScriptedResponse r = json_reply(200, R"({"choices":[{"message":{"content":"{\"li)");
  // The announced length is far larger than the body, which also stops inside a JSON string.
  r.content_length = 4096;
  return r;
}

std::string LinkPeer::review_reply(const Json& items) const {
  std::lock_guard lock(mutex_);
  // An override wins over the faults handled below, but not over no_content, which serve answers
  // before calling this.
  if (reply_override_) return *reply_override_;
  Json links = Json::array();
  for (const auto& item : items) {
    const auto id = item.at("id").get<std::uint64_t>();
    Json d = Json::object();
    // Adding the item count moves consecutive ids out of the batch: 1, 2, 3 become 4, 5, 6.
    d["id"] = review_fault_ == ReviewFault::bad_id ? id + items.size() : id;
    if (relation_) d["relation"] = *relation_;
    // This runs after the line above so that null replaces a set relation. An unset relation_
    // leaves the member out, which is a different case from null.
    if (review_fault_ == ReviewFault::null_relation) d["relation"] = nullptr;
    d["reason"] = reason_;
    d["source_evidence"] = text::first_chars(item.at("source_text").get<std::string>(), 12);
    d["target_evidence"] = review_fault_ == ReviewFault::evidence_not_in_text
                               ? std::string("这句话并不在正文里出现")
                               : text::first_chars(item.at("target_text").get<std::string>(), 12);
    links.push_back(d);
    // The same decision goes in twice, so two items give four links.
    if (review_fault_ == ReviewFault::repeated_id) links.push_back(d);
  }
  const std::string body = Json{{"links", links}}.dump();
  switch (review_fault_) {
    case ReviewFault::fence: return "```json\n" + body + "\n```";
    case ReviewFault::fence_one_line: return "```" + body + "```";
    case ReviewFault::prose_first: return "这是结果：\n" + body;
    default: return body;
  }
}

ScriptedResponse LinkPeer::serve(const RecordedRequest& request) const {
  if (request.method != "POST") return json_reply(405, R"({"error":"method"})");
  Json body;
  try {
    body = Json::parse(request.body);
  } catch (const std::exception&) {
    return json_reply(400, R"({"error":"body"})");
  }
  if (request.target == "/v1/chat/completions") {
    ReviewFault fault;
    {
      // The lock covers only the copy, because review_reply locks mutex_ itself and std::mutex
      // cannot be taken twice by one thread.
      std::lock_guard lock(mutex_);
      fault = review_fault_;
    }
    if (fault == ReviewFault::no_content) return json_reply(200, R"({"id":"c1","choices":[]})");
    Json items = Json::array();
    // A second message that is missing or not JSON leaves items empty, and the reply is then a
    // normal one with no links.
    try {
      items = Json::parse(body.at("messages").at(1).at("content").get<std::string>());
    } catch (const std::exception&) {
    }
    ScriptedResponse reply = json_reply(200, chat_body(review_reply(items)));
    std::lock_guard lock(mutex_);
    reply.delay = review_delay_;
    return reply;
  }
  if (request.target == "/v1/embeddings") {
    EmbedFault fault;
    std::size_t dim;
    {
      std::lock_guard lock(mutex_);
      fault = embed_fault_;
      dim = dim_;
    }
    Json data = Json::array();
    std::size_t i = 0;
    const auto& inputs = body.at("input");
    for (const auto& input : inputs) {
      // Stops before the last input: three texts get two vectors, a single text gets none.
      if (fault == EmbedFault::short_count && i + 1 == inputs.size()) break;
      // Only the second vector grows by one, so a request with a single input shows no mixed
      // lengths.
      auto v = vector_of(input.get<std::string>(), fault == EmbedFault::mixed_lengths && i == 1 ? dim + 1 : dim);
      if (fault == EmbedFault::zeros && i == 0) std::fill(v.begin(), v.end(), 0.0f);
      Json vector = Json::array();
      for (std::size_t k = 0; k < v.size(); ++k) {
        // JSON has no NaN literal, so an out-of-range number in the first component carries this
        // fault.
        if (fault == EmbedFault::nan && i == 0 && k == 0) vector.push_back(1e39);  // no float holds it: read as infinity
        else vector.push_back(v[k]);
      }
      data.push_back(Json{{"object", "embedding"}, {"index", i++}, {"embedding", vector}});
    }
    return json_reply(200, Json{{"data", data}, {"model", body.value("model", "")}}.dump());
  }
  return json_reply(404, R"({"error":"not found"})");
}

}  // namespace quillora::testing
