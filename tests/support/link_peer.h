// LinkPeer: a loopback OpenAI-compatible service for the link-analysis
// tests, on HttpPeer. The reviewer (POST /v1/chat/completions) reads the
// ReviewItem array of the user message and answers {"links":[...]} with one
// decision per item, quoting the first characters of both texts it received
// as evidence; faults replace or bend that answer. The embedder (POST
// /v1/embeddings) answers hash-derived vectors of the chosen dimension, or
// the chosen fault. Transport faults come from scripted responses queued
// ahead (500, 429, a stall, a cut body). Every request is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "support/http_peer.h"

namespace quillora::testing {

enum class ReviewFault { none, fence, fence_one_line, prose_first, bad_id, repeated_id, evidence_not_in_text,
                         null_relation, no_content };
enum class EmbedFault { none, short_count, nan, zeros, mixed_lengths };

class LinkPeer {
 public:
  // A bench's run can outlast HttpPeer::kLifetime: it passes a longer one.
  explicit LinkPeer(std::chrono::seconds lifetime = HttpPeer::kLifetime);

  std::string base_url() const { return peer_.url(""); }
  std::string anthropic_base_url() const { return peer_.url("/anthropic"); }

  void set_review_fault(ReviewFault f);
  void set_embed_fault(EmbedFault f);
  void set_dimension(std::size_t d);
  void set_reason(std::string reason);
  void set_relation(std::optional<std::string> relation);
  // Answers the next review requests with this reply text verbatim.
  void set_reply_override(std::optional<std::string> reply);
  // Review replies are sent this long after their request.
  void set_review_delay(std::chrono::milliseconds delay);
  void enqueue(ScriptedResponse r) { peer_.enqueue(std::move(r)); }

  std::vector<RecordedRequest> requests() const { return peer_.requests(); }
  std::size_t chat_count() const;
  std::size_t embed_count() const;
  // The input texts of every embedding request, in order.
  std::vector<std::vector<std::string>> embed_inputs() const;

  static std::vector<float> vector_of(std::string_view text, std::size_t dim);
  static ScriptedResponse status(int code);
  static ScriptedResponse stall(std::chrono::milliseconds delay);
  static ScriptedResponse cut_body();

 private:
  ScriptedResponse serve(const RecordedRequest& request) const;
  std::string review_reply(const Json& items) const;

  mutable std::mutex mutex_;
  ReviewFault review_fault_ = ReviewFault::none;
  EmbedFault embed_fault_ = EmbedFault::none;
  std::size_t dim_ = 8;
  std::string reason_ = "两篇笔记内容互相补充";
  std::optional<std::string> relation_ = std::string("补充");
  std::optional<std::string> reply_override_;
  std::chrono::milliseconds review_delay_{0};
  HttpPeer peer_;
};

}  // namespace quillora::testing
