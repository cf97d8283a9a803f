// The chat transcript parser: a chat export's text, in which every message
// opens with a line "·<sender>" and a line "<Y>年<M>月<D>日 HH:MM", becomes
// the ordered list of its messages.
//
// parse_chat_messages is pure. It gives the whole list or nothing: text
// before the first header, more than 10,000 headers, an impossible date or
// time, or digits other than ASCII in a header all give no result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quillora::wechat {

inline constexpr std::size_t kMaxChatHeaders = 10'000;

struct WechatChatMessage {
  std::string sender;
  std::string time;  // "%Y-%m-%d %H:%M"
  std::string text;
  bool operator==(const WechatChatMessage&) const = default;
};
void to_json(Json& json, const WechatChatMessage& message);

// Leading byte-order marks removed, every CR LF made LF.
std::string normalize_chat_text(std::string_view text);
// The same in the text's own buffer: a long transcript needs no second one.
void normalize_chat_text_in_place(std::string& text);

// Why parse_chat_messages gave no result.
enum class ChatParseFailure { unrecognised, too_many_headers };

// `why`, when given, is set on no result.
std::optional<std::vector<WechatChatMessage>> parse_chat_messages(std::string_view text,
                                                                  ChatParseFailure* why = nullptr);

}  // namespace quillora::wechat
