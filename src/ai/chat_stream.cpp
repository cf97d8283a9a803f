/*
 * Streams a chat answer: sends one request, cuts the arriving blocks into lines and collects the
 * reply text while passing each fragment on. chat_stream hands post_json a callback that feeds a
 * StreamReader, which buffers bytes, finds line ends and gives complete lines to the handler of
 * the request's style. The handlers append to the reader's reply and return an error text instead
 * of throwing for a bad line; chat_stream turns that text into AiError. After post_json returns,
 * finish must run once to handle an unterminated last line before the reply is taken.
 */
#include "ai/chat_stream.h"

#include "ai/strip_images.h"
#include "core/json.h"
#include "core/text.h"

namespace quillora::ai {
namespace {

// The payload after "data:" without its leading White_Space; the line is valid UTF-8.
std::string_view payload_of(std::string_view line) {
  // Callers check is_data_line first, so five bytes exist; on a shorter line substr would throw.
  std::string_view p = line.substr(5);
  while (!p.empty()) {
    const auto b = static_cast<unsigned char>(p[0]);
    // The lead byte gives the sequence length and its low bits start the code point. For U+3000
    // (E3 80 80), n is 3 and c goes 0x3, 0xC0, 0x3000; that is white space, so all three bytes go
    // at once.
    const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (n > p.size()) break;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(p[i]) & 0x3F);
    if (!text::is_white_space(c)) break;
    p.remove_prefix(n);
  }
  return p;
}

bool is_data_line(std::string_view line) { return line.size() >= 5 && line.starts_with("data:"); }

// The UTF-8 check must come before payload_of, which decodes without checking continuation bytes.
// An invalid line gives false here and reaches the line handler, which reports it.
bool is_done_line(std::string_view line) {
  return is_data_line(line) && text::is_valid_utf8(line) && payload_of(line) == "[DONE]";
}

// An optional text member: absent gives "", null gives nullopt when allowed.
std::string optional_text(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return json::as_string(*it);
}

// False for an error event (an object with "error" and no "choices"),
// which carries the provider's own message.
bool read_openai_chunk(std::string_view payload, std::string& reply, const FragmentSink& sink) {
  const Json chunk = json::parse_strict(payload);
  if (!chunk.is_object()) throw json::invalid_type(chunk, "struct StreamChunk");
  if (!chunk.contains("choices") && chunk.contains("error")) return false;
  const auto choices = chunk.find("choices");
  if (choices == chunk.end()) throw json::ParseError("missing field `choices`");
  if (!choices->is_array()) throw json::invalid_type(*choices, "a sequence");
  // Check every choice before any fragment of this line goes out.
  std::vector<const std::string*> fragments;
  for (const auto& choice : *choices) {
    if (!choice.is_object()) throw json::invalid_type(choice, "struct StreamChoice");
    const auto delta = choice.find("delta");
    if (delta == choice.end()) throw json::ParseError("missing field `delta`");
    if (!delta->is_object()) throw json::invalid_type(*delta, "struct StreamDelta");
    // A finish_reason is checked for its type and then dropped; it does not end the answer. The
    // end comes from "[DONE]" or the end of the body.
    if (const auto finish = choice.find("finish_reason"); finish != choice.end() && !finish->is_null()) {
      json::as_string(*finish);
    }
    // Role-only and reasoning deltas carry "content": null.
    const auto content = delta->find("content");
    if (content == delta->end() || content->is_null()) continue;
    if (!content->is_string()) throw json::invalid_type(*content, "a string");
    // The pointers refer into chunk, which stays unchanged until the function returns, so no text
    // is copied before the whole line has passed its checks.
    fragments.push_back(&content->get_ref<const std::string&>());
  }
  for (const std::string* f : fragments) {
    if (f->empty()) continue;
    // The reply grows before the sink runs, so it already includes the fragment being delivered.
    reply += *f;
    if (sink) sink(*f);
  }
  return true;
}

}  // namespace

std::optional<std::string> handle_openai_stream_line(std::string_view line, std::string& reply,
                                                     const FragmentSink& sink) {
  if (line.empty() || line[0] == ':') return std::nullopt;
  if (!text::is_valid_utf8(line)) return std::string(kInvalidStreamUtf8);
  if (!is_data_line(line)) return std::nullopt;
  const std::string_view payload = payload_of(line);
  // StreamReader::handle catches this line earlier to set done_; a direct caller just gets no
  // error and no text.
  if (payload == "[DONE]") return std::nullopt;
  try {
    // A service that breaks off mid-answer says so in an error event.
    if (!read_openai_chunk(payload, reply, sink))
      return std::string(kStreamErrors.status) + " (200 OK): " + std::string(payload);
  } catch (const Error& e) {
    return std::string(kOpenAiStreamParse) + e.what();
  }
  return std::nullopt;
}

std::optional<std::string> handle_anthropic_stream_line(std::string_view line, std::string& reply,
                                                        const FragmentSink& sink) {
  if (line.empty() || line[0] == ':' || (line.size() >= 6 && line.starts_with("event:"))) return std::nullopt;
  if (!text::is_valid_utf8(line)) return std::string(kInvalidStreamUtf8);
  if (!is_data_line(line)) return std::nullopt;
  const std::string_view payload = payload_of(line);
  // These copies outlive the parsed chunk, which ends with the try block. The sink is therefore
  // called outside it, and what a sink throws is not reworded as a parse error.
  std::string type, delta_type, delta_text;
  try {
    const Json chunk = json::parse_strict(payload);
    if (!chunk.is_object()) throw json::invalid_type(chunk, "struct AnthropicStreamChunk");
    type = optional_text(chunk, "type");
    // Events without a delta are accepted: delta_type and delta_text stay empty and nothing is
    // added to the reply.
    if (const auto delta = chunk.find("delta"); delta != chunk.end() && !delta->is_null()) {
      if (!delta->is_object()) throw json::invalid_type(*delta, "struct AnthropicStreamDelta");
      delta_type = optional_text(*delta, "type");
      delta_text = optional_text(*delta, "text");
    }
  } catch (const Error& e) {
    return std::string(kAnthropicStreamParse) + e.what();
  }
  // A service that breaks off mid-answer says so in an error event.
  if (type == "error") return std::string(kStreamErrors.status) + " (200 OK): " + std::string(payload);
  // Both types must match, so a delta of another kind adds nothing even inside a content block.
  if (type == "content_block_delta" && delta_type == "text_delta" && !delta_text.empty()) {
    reply += delta_text;
    if (sink) sink(delta_text);
  }
  return std::nullopt;
}

std::optional<std::string> StreamReader::handle(std::string_view line) {
  // The end mark belongs to the OpenAI style. In the Anthropic style the same payload goes to the
  // JSON parser and fails there, as it is not valid JSON.
  if (!anthropic_ && is_done_line(line)) {
    done_ = true;
    return std::nullopt;
  }
  return anthropic_ ? handle_anthropic_stream_line(line, reply_, sink_)
                    : handle_openai_stream_line(line, reply_, sink_);
}

// With "ab" pending and the block "c\nd", the search starts at 2, finds the line feed at 3 and
// handles "abc"; start becomes 4 and "d" stays pending. An error leaves the lines after it
// unhandled in pending_, and chat_stream then stops reading.
std::optional<std::string> StreamReader::feed(std::string_view block) {
  if (done_) return std::nullopt;
  // Only the new block can hold the next line feed.
  std::size_t scan = pending_.size();
  pending_.append(block);
  std::size_t start = 0;
  std::optional<std::string> error;
  for (std::size_t lf; (lf = pending_.find('\n', scan)) != std::string::npos; scan = start) {
    // The view points into pending_, so the buffer must not change while a line is handled.
    // Consumed bytes are erased once, after the loop.
    std::string_view line(pending_.data() + start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = lf + 1;
    if ((error = handle(line)) || done_) break;
  }
  // Dropping the rest after "[DONE]" keeps finish from treating trailing bytes as a last line.
  if (done_) pending_.clear();
  else pending_.erase(0, start);
  return error;
}

std::optional<std::string> StreamReader::finish() {
  if (done_ || pending_.empty()) return std::nullopt;
  // Moved to a local, so the view given to handle does not depend on pending_, and a second call
  // finds nothing left.
  const std::string last = std::move(pending_);
  pending_.clear();
  return handle(last);
}

ChatMessage context_message(std::string_view context) {
  return ChatMessage{"system", std::string(kContextPrefix) + std::string(context)};
}

std::string chat_stream(const AiClient& client, std::vector<ChatMessage> messages, const FragmentSink& sink,
                        std::stop_token stop) {
  std::string body;
  if (client.anthropic) {
    body = anthropic_request_body(client, to_anthropic_messages(std::move(messages)), true);
  } else {
    // Needed in this branch alone: to_anthropic_messages strips images itself.
    for (auto& m : messages) m.content = strip_images(m.content);
    body = chat_request_body(client, messages, true);
  }
  StreamReader reader(client.anthropic, sink);
  std::optional<std::string> line_error;
  // The callback refers to reader and line_error by reference, so both are declared before it and
  // outlive the post_json call. It returns false on an error and also on "[DONE]".
  PostOptions options{client.anthropic, stop, [&](std::string_view block) {
                        line_error = reader.feed(block);
                        return !line_error && !reader.done();
                      }};
  const PostResult result =
      post_json(client, client.anthropic ? "messages" : "chat/completions", std::move(body), kStreamErrors, options);
  // stopped alone does not mean failure, since "[DONE]" stops the reading too; line_error tells
  // the two apart.
  if (result.stopped && line_error) throw AiError(*line_error);
  if (auto error = reader.finish()) throw AiError(*error);
  // An answer that ended properly but carried no text still counts as a failure.
  if (reader.reply().empty()) throw AiError(std::string(kNoReplyContent));
  return reader.take_reply();
}

}  // namespace quillora::ai
