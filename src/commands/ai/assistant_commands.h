// The assistant commands of the page, all asynchronous: ai_test_connection,
// ai_chat_stream, ai_chat, ai_improve, ai_translate, ai_summarize,
// ai_extract_tags, ai_search, ai_morning_briefing, ai_organize_note; and
// ai_stop_chat {stopKey} (synchronous), which stops the ai_chat_stream or
// ai_chat call the page started with that `stopKey`: its request ends at
// once and the call fails as a stopped request does.
//
// Each call decodes its arguments, resolves its own AI endpoint from
// apiKey/model/baseUrl (a failure is the command's error and nothing is sent;
// the organiser answers locally instead), builds its messages from the fixed
// prompts and sends one chat request. Only ai_chat_stream emits events:
// "ai-stream-chunk" per fragment, then one "ai-stream-done" or
// "ai-stream-error", each with a JSON string, to all windows. ai_search reads
// only inside the trusted notes root. Nothing is written anywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command.h"

namespace quillora::commands::ai_commands {

inline constexpr std::string_view kStreamChunkEvent = "ai-stream-chunk";
inline constexpr std::string_view kStreamDoneEvent = "ai-stream-done";
inline constexpr std::string_view kStreamErrorEvent = "ai-stream-error";

inline constexpr std::size_t kSearchPreviewBytes = 500;
inline constexpr int kSearchDepth = 3;
inline constexpr std::size_t kBriefingBytes = 2000;
inline constexpr std::size_t kTestReplyChars = 100;

// "# stem\npreview\n\n" for every regular ".md" file down to depth 3 below
// the folder (or the file itself), in the order the walk finds them.
std::string search_note_list(const std::filesystem::path& root);

// Every occurrence of `marker` replaced in one pass from left to right.
std::string fill(std::string_view text, std::string_view marker, std::string_view value);

std::vector<bridge::CommandEntry> ai_assistant_commands();

}  // namespace quillora::commands::ai_commands
