/*
 * Answers the page's AI commands. A handler that needs the service reads its arguments, resolves a
 * client from them and the app's settings, builds the messages and waits for the reply, which it
 * returns as it came or after cleaning or parsing. The streaming chat also emits events while it
 * reads. Chats and the stop command meet through a shared key, so both sides must build it with
 * chat_stop_key. Errors leave as exceptions, except that the connection test reports service
 * errors in its result and the note organizer falls back to a local outline.
 */
#include "commands/ai/assistant_commands.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "ai/ai_endpoint.h"
#include "ai/chat_request.h"
#include "ai/chat_stream.h"
#include "core/markdown_line.h"
#include "ai/note_organizer.h"
#include "ai/reply_cleaning.h"
#include "core/text.h"
#include "index/library_walk.h"
#include "bridge/app_state.h"
#include "bridge/command_args.h"
#include "bridge/command_threads.h"
#include "access/path_policy.h"

namespace quillora::commands::ai_commands {

using ai::OrganizedNote;
using ai::build_organize_prompt;
using ai::clean_summary;
using ai::kEmptyNoteError;
using ai::kGeneralScenario;
using ai::kOrganizerSystemMessage;
using ai::normalize_organized_markdown;
using ai::organize_locally;
using ai::parse_tags;

namespace {

namespace fs = std::filesystem;
using ai::ChatMessage;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

constexpr std::string_view kImproveSystem = "你是一个专业的写作助手。";
// {text} is a plain marker that improve_handler replaces through fill; the spelling must be the
// same in both places.
constexpr std::string_view kImproveTemplate =
    "请改进以下文本，使其更清晰、更专业、更有说服力。\n\n要求：\n1. 保持原文的核心意思\n2. 改善语法和用词\n3. "
    "优化句子结构\n\n原文：\n{text}";
constexpr std::string_view kTranslateSystem = "你是一个专业的翻译助手。";
constexpr std::string_view kTranslateTemplate =
    "请将以下文本翻译成{target_lang}。\n\n要求：\n1. 准确传达原文意思\n2. 符合目标语言的表达习惯\n3. "
    "保持专业术语的准确性\n\n原文：\n{text}";
constexpr std::string_view kSummarizeSystem = "你是一个专业的总结助手。";
constexpr std::string_view kSummarizeTemplate =
    "请为以下文本生成简洁的摘要。\n\n要求：\n1. 提取核心要点\n2. 保持逻辑清晰\n3. 使用要点列表格式\n\n文本：\n{text}";
constexpr std::string_view kTagsSystem = "你是一个标签提取助手。";
// The reply goes to parse_tags, so the wording about the JSON array belongs with that parser;
// change the two together.
constexpr std::string_view kTagsTemplate =
    "请从以下文本中提取3-5个关键标签。\n\n要求：\n1. 标签要概括文本的核心主题\n2. 每个标签2-4个字\n3. "
    "以JSON数组格式返回，例如：[\"标签1\", \"标签2\"]\n\n文本：\n{text}";
constexpr std::string_view kSearchSystem = "从笔记中找到与查询最相关的一篇，仅返回文件路径。";
constexpr std::string_view kSearchIntro = "根据用户的查询，从以下笔记中找到最相关的一篇，仅返回文件路径。\n\n查询：";
constexpr std::string_view kSearchNotes = "\n\n笔记内容：\n";
// Has no marker: the note text is appended, so this constant has to end where the notes begin.
constexpr std::string_view kBriefingIntro =
    "你是一个专注高效的个人助理。根据用户昨天的日记内容，为今天生成一段简短的晨间摘要（不超过150字），包含：\n1. "
    "昨天完成了什么\n2. 昨天遗留了什么\n3. 今天的建议聚焦方向\n\n只输出摘要内容，不要加标题。\n\n昨日笔记内容：\n";
// Sent in place of missing or blank notes, so the section announced at the end of the prompt is
// not left empty.
constexpr std::string_view kNoYesterdayNote = "（昨日没有笔记记录）";
constexpr std::string_view kTestPrompt = "Say OK";

// What the page sent for one call. An absent field stays empty here and is passed on that way to
// resolve_ai_client, together with the app's settings.
struct EndpointArgs {
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
};

EndpointArgs endpoint_args(const CommandContext& ctx, const Json& args) {
  EndpointArgs e;
  e.api_key = bridge::optional_arg<std::string>(ctx, args, "apiKey");
  e.model = bridge::optional_arg<std::string>(ctx, args, "model");
  e.base_url = bridge::optional_arg<std::string>(ctx, args, "baseUrl");
  return e;
}

// Returns a reference, not a copy. The defaults are static so that the reference outlives this
// call when the app has no settings object.
const ai::AiSettings& settings_of(const CommandContext& ctx) {
  static const ai::AiSettings defaults;
  return ctx.app.ai_settings ? *ctx.app.ai_settings : defaults;
}

// The caller's cancellation: stopped on shutdown or by the page's cancel.
std::stop_token stop_of(const CommandContext& ctx) { return ctx.stop; }

// A chat run named by the page's `stopKey` (optional) can be stopped by
// ai_stop_chat with the same key: its request ends where it waits.
std::string chat_stop_key(std::string_view key) { return "ai-chat:" + std::string(key); }
// Has to run before the request starts, or a stop with this key finds nothing to end; both chat
// handlers therefore call it first. A missing or empty key is no error, the run just cannot be
// stopped by key.
void name_chat_run(const CommandContext& ctx, const Json& args) {
  const auto key = bridge::optional_arg<std::string>(ctx, args, "stopKey");
  if (key && !key->empty() && ctx.stops != nullptr) ctx.stops->set_key(ctx.run_id, chat_stop_key(*key));
}

ai::AiClient resolve(const CommandContext& ctx, EndpointArgs e) {
  return ai::resolve_ai_client(std::move(e.api_key), std::move(e.model), std::move(e.base_url), settings_of(ctx));
}

// Waits for the complete reply. The caller's stop token goes along, so a cancelled command does
// not have to wait for the service to finish.
std::string ask(const CommandContext& ctx, const ai::AiClient& client, std::vector<ChatMessage> messages) {
  return ai::chat(client, std::move(messages), stop_of(ctx));
}

// Puts the context message ahead of the conversation and keeps the order of the rest. Only an
// absent context is left out; an empty string still adds a message.
std::vector<ChatMessage> with_context(std::optional<std::string> context, std::vector<ChatMessage> messages) {
  if (!context) return messages;
  std::vector<ChatMessage> all;
  all.reserve(messages.size() + 1);
  all.push_back(ai::context_message(*context));
  for (auto& m : messages) all.push_back(std::move(m));
  return all;
}

// Swallows every exception on purpose. chat_stream_handler also calls it inside a catch block,
// where a throw from the emission would replace the error being reported.
void emit_quietly(const CommandContext& ctx, std::string_view event, std::string_view text) {
  try {
    ctx.emit(event, Json(std::string(text)));
  } catch (...) {
    // A failed emission changes neither the reading nor the result.
  }
}

// A service error is a normal result here, with ok false and the reason, so the page can show it
// beside the settings. The client is resolved outside the try, so an error from that step leaves
// as a failed command instead.
Json test_connection_handler(CommandContext& ctx, const Json& args) {
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  try {
    const std::string reply = ask(ctx, client, {{"user", std::string(kTestPrompt)}});
    // Only the start of the reply is returned, as it merely shows that the service answered.
    return Json{{"ok", true}, {"reply", text::first_chars(reply, kTestReplyChars)}};
  } catch (const ai::AiError& e) {
    return Json{{"ok", false}, {"error", e.what()}};
  }
}

// The reply reaches the page as fragments in chunk events, then whole in the done event and again
// as the command's result. Errors in the arguments or the endpoint are thrown before the try, so
// they fail the command without an error event.
Json chat_stream_handler(CommandContext& ctx, const Json& args) {
  name_chat_run(ctx, args);
  auto messages = bridge::required_arg<std::vector<ChatMessage>>(ctx, args, "messages");
  auto context = bridge::optional_arg<std::string>(ctx, args, "context");
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  try {
    std::string reply = ai::chat_stream(
        client, with_context(std::move(context), std::move(messages)),
        [&](std::string_view fragment) { emit_quietly(ctx, kStreamChunkEvent, fragment); }, stop_of(ctx));
    emit_quietly(ctx, kStreamDoneEvent, reply);
    return reply;
  } catch (const std::exception& e) {
    emit_quietly(ctx, kStreamErrorEvent, e.what());
    // Rethrows the same exception with its type intact, so the command fails as well; the error
    // event is an addition and not a replacement.
    throw;
  }
}

// The same request as the streaming chat, with one reply at the end and no events. It can be
// stopped by key in the same way.
Json chat_handler(CommandContext& ctx, const Json& args) {
  name_chat_run(ctx, args);
  auto messages = bridge::required_arg<std::vector<ChatMessage>>(ctx, args, "messages");
  auto context = bridge::optional_arg<std::string>(ctx, args, "context");
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  return ask(ctx, client, with_context(std::move(context), std::move(messages)));
}

Json improve_handler(CommandContext& ctx, const Json& args) {
  const auto text = bridge::required_arg<std::string>(ctx, args, "text");
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  return ask(ctx, client, {{"system", std::string(kImproveSystem)}, {"user", fill(kImproveTemplate, "{text}", text)}});
}

Json translate_handler(CommandContext& ctx, const Json& args) {
  const auto text = bridge::required_arg<std::string>(ctx, args, "text");
  const auto target = bridge::required_arg<std::string>(ctx, args, "targetLang");
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  const std::string user = fill(fill(kTranslateTemplate, "{text}", text), "{target_lang}", target);
  return ask(ctx, client, {{"system", std::string(kTranslateSystem)}, {"user", user}});
}

// The reply passes through clean_summary before it is returned, unlike that of the improve and
// translate commands.
Json summarize_handler(CommandContext& ctx, const Json& args) {
  const auto text = bridge::required_arg<std::string>(ctx, args, "text");
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  return clean_summary(
      ask(ctx, client, {{"system", std::string(kSummarizeSystem)}, {"user", fill(kSummarizeTemplate, "{text}", text)}}));
}

// Returns what parse_tags makes of the reply, not the reply text itself.
Json extract_tags_handler(CommandContext& ctx, const Json& args) {
  const auto text = bridge::required_arg<std::string>(ctx, args, "text");
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  return parse_tags(
      ask(ctx, client, {{"system", std::string(kTagsSystem)}, {"user", fill(kTagsTemplate, "{text}", text)}}));
}

// Sends the query with a preview of the notes below dirPath in a single request. The folder is
// checked before any note is read, and a missing policy stops the command, because without it
// there is no root to check against.
Json search_handler(CommandContext& ctx, const Json& args) {
  const auto query = bridge::required_arg<std::string>(ctx, args, "query");
  const auto dir_path = bridge::required_arg<std::string>(ctx, args, "dirPath");
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  // Note text goes to an outside service: only what lies in the notes root.
  const auto policy = ctx.app.policy.load();
  if (!policy) throw Error(std::string(path_policy::kNoTrustedRoot));
  const fs::path root = policy->ensure_in_root(fs::path(dir_path));
  const std::string user = std::string(kSearchIntro) + query + std::string(kSearchNotes) + search_note_list(root);
  // The page gets an array although there is one answer; its single element is the model's reply
  // as it came.
  return Json::array({ask(ctx, client, {{"system", std::string(kSearchSystem)}, {"user", user}})});
}

Json morning_briefing_handler(CommandContext& ctx, const Json& args) {
  (void)bridge::required_arg<std::string>(ctx, args, "dirPath");
  const auto yesterday = bridge::optional_arg<std::string>(ctx, args, "yesterdayContent");
  const ai::AiClient client = resolve(ctx, endpoint_args(ctx, args));
  // Text of nothing but white space counts as missing. The limit is in bytes: a Chinese character
  // takes three in UTF-8, so such a note keeps about a third as many characters as an ASCII one.
  const std::string content = yesterday && !text::trim_white_space(*yesterday).empty()
                                  ? std::string(text::truncate_bytes(*yesterday, kBriefingBytes))
                                  : std::string(kNoYesterdayNote);
  return ask(ctx, client, {{"user", std::string(kBriefingIntro) + content + "\n"}});
}

// Organizes a note through the service, or locally when that fails with an AiError. Arguments are
// read, the text is checked and the prompt is built before the try, so bad input is reported and
// does not end in a local outline.
Json organize_note_handler(CommandContext& ctx, const Json& args) {
  const auto raw_text = bridge::required_arg<std::string>(ctx, args, "text");
  const auto raw_scenario = bridge::required_arg<std::string>(ctx, args, "scenario");
  EndpointArgs endpoint = endpoint_args(ctx, args);
  const std::string text = text::trim_white_space(raw_text);
  if (text.empty()) throw Error(std::string(kEmptyNoteError));
  std::string key = text::trim_white_space(raw_scenario);
  // A blank scenario means the general one; the key chosen here is used for the prompt, the local
  // outline, the normalizing and the result alike.
  if (key.empty()) key = kGeneralScenario;
  const std::string prompt = build_organize_prompt(key, text);
  std::string raw;
  try {
    // Resolved inside the try, unlike in the other handlers, so that an AiError for a missing
    // endpoint leads to the local outline too.
    const ai::AiClient client = resolve(ctx, std::move(endpoint));
    raw = ask(ctx, client, {{"system", std::string(kOrganizerSystemMessage)}, {"user", prompt}});
  } catch (const ai::AiError&) {
    raw = organize_locally(key, text);  // no endpoint or no answer: the local outline
  }
  // The model's reply and the local outline take the same way through the normalizer, so the page
  // gets one form whichever of them produced it.
  OrganizedNote note{key, normalize_organized_markdown(key, raw)};
  return note;
}

// The extension is compared exactly: "a.md" passes, "A.MD" does not, and neither does a file named
// just ".md", which has no extension for std::filesystem.
bool is_markdown_file(const index::WalkEntry& entry) {
  if (entry.is_dir || entry.is_link || entry.path.extension() != ".md") return false;
  std::error_code ec;
  // Looks at the file again without following links, so a link or a pipe that has taken the name
  // since the walk saw it is refused. On an error the type is not regular, which gives false.
  return fs::symlink_status(entry.path, ec).type() == fs::file_type::regular;
}

// A file that cannot be opened or is not valid UTF-8 gives an empty string, just like an empty
// file; the caller cannot tell them apart.
std::string read_text_or_empty(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(bytes)) return {};
  return bytes;
}

}  // namespace

// Works on a copy, so the constant templates can be used again. Markers are replaced as plain
// text, which lets the templates hold braces and brackets without escaping.
std::string fill(std::string_view text, std::string_view marker, std::string_view value) {
  std::string s(text);
  markdown_line::replace_all(s, marker, value);
  return s;
}

// Builds one block for each note: "Plan.md" with the text "Buy milk" gives "# Plan", a line break,
// "Buy milk" and a blank line. A note whose text cannot be read still appears with its heading.
// Depth and preview size are limited, but not the number of notes, so the list grows with the
// folder.
std::string search_note_list(const fs::path& root) {
  std::string list;
  index::LibraryWalk walk(root, index::WalkFilter::none, kSearchDepth);
  while (auto item = walk.next()) {
    const auto* entry = std::get_if<index::WalkEntry>(&*item);
    if (entry == nullptr || !is_markdown_file(*entry)) continue;  // unreadable entries are skipped
    const std::string content = read_text_or_empty(entry->path);
    // File names are raw bytes on POSIX systems and need not be UTF-8, hence the conversion of the
    // stem. The preview limit counts bytes, not characters.
    list += "# " + text::lossy_utf8(entry->path.stem().native()) + "\n" +
            std::string(text::truncate_bytes(content, kSearchPreviewBytes)) + "\n\n";
  }
  return list;
}

// True when a running chat had the key.
Json stop_chat_handler(CommandContext& ctx, const Json& args) {
  const auto key = bridge::required_arg<std::string>(ctx, args, "stopKey");
  // An empty key gives false at once, to match name_chat_run, which never registers one. The key
  // gets the same prefix as there, so it can only reach chat runs.
  return !key.empty() && ctx.app.threads && ctx.app.threads->stops.stop(chat_stop_key(key)) > 0;
}

// Every one but the stop waits on the AI service: the network lane.
std::vector<CommandEntry> ai_assistant_commands() {
  // The page calls the commands by these names, so a changed name has to change there too.
  return {
      {"ai_stop_chat", CommandMode::Sync, stop_chat_handler},
      {"ai_test_connection", CommandMode::Network, test_connection_handler},
      {"ai_chat_stream", CommandMode::Network, chat_stream_handler},
      {"ai_chat", CommandMode::Network, chat_handler},
      {"ai_improve", CommandMode::Network, improve_handler},
      {"ai_translate", CommandMode::Network, translate_handler},
      {"ai_summarize", CommandMode::Network, summarize_handler},
      {"ai_extract_tags", CommandMode::Network, extract_tags_handler},
      {"ai_search", CommandMode::Network, search_handler},
      {"ai_morning_briefing", CommandMode::Network, morning_briefing_handler},
      {"ai_organize_note", CommandMode::Network, organize_note_handler},
  };
}

}  // namespace quillora::commands::ai_commands
