/*
 * Runs the local API server, shows or replaces its pairing token, and clips a web page into the
 * notes folder. api_command picks the action from the second argument; serve gathers port, folder
 * and token into one ServeContext, binds the listener and hands both to the accept loop.
 * clip_command is a chain in which each step needs the one before: the clip gives a file path,
 * indexing that file gives the note id, and the metadata is stored under that id. Failures leave
 * both verbs as exceptions.
 */
#include "cli/api_verb.h"

#include <cstdio>
#include <filesystem>

#include "handover/app_data.h"
#include "cli/cli_config.h"
#include "local_api/local_api_server.h"
#include "handover/cli_database.h"
#include "handover/markdown_walk.h"
#include "handover/note_files.h"
#include "cli/note_verbs.h"
#include "cli/output.h"
#include "handover/pending_actions.h"
#include "clip/storage.h"
#include "clip/library_clip.h"
#include "core/error.h"
#include "lock/secret.h"

namespace quillora::cli {

using handover::env_value;

using local_api::kDefaultApiPort;

using handover::NoteRef;
using handover::PendingAction;
using handover::absolute_notes_dir;
using handover::app_data_dir;
using handover::append_pending_action;
using handover::index_cli_note;
using handover::open_cli_database;
using local_api::ServeContext;
using local_api::bind_loopback;
using local_api::serve_local_api;
namespace {

namespace fs = std::filesystem;

// Called ahead of each token call in this file, so that the secret folder is already set when a
// token is read or rotated.
void use_data_dir_for_secrets() { secret::set_secret_dir(app_data_dir()); }

std::string serve(const Args& args) {
  const CliConfig config = load_cli_config();
  std::uint16_t port = kDefaultApiPort;
  // A value that parse_port refuses counts as no option: "--port 70000" falls through to
  // `api_port` of cli.json and then to the default.
  if (const auto given = option_value(args, "--port"); given && parse_port(*given)) {
    port = *parse_port(*given);
  } else if (config.api_port) {
    port = *config.api_port;
  }
  ServeContext context;
  context.notes_dir = option_value(args, "--notes-dir");
  if (!context.notes_dir) context.notes_dir = config.notes_dir;
  use_data_dir_for_secrets();
  context.token = secret::local_api_token();
  // The variable replaces the token only after the stored one was fetched, so an exception from
  // that fetch ends the verb even when the variable is set.
  if (const auto token = env_value(kApiTokenEnv)) context.token = *token;

  auto listener = bind_loopback(port);
  if (!listener) throw Error(listener.error());
  // The port is read back from the listener, so the printed line and the context name what was
  // bound rather than what was asked for. The flush must come before serve_local_api, which
  // blocks; a program reading a pipe would otherwise not see the line.
  context.port = bound_port(*listener);
  std::printf("%s%u\n", std::string(kListeningPrefix).c_str(), static_cast<unsigned>(context.port));
  std::fflush(stdout);
  serve_local_api(std::move(*listener), context);
  return {};
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // At most five digits keep the value at 99999 or below, so it cannot overflow before the range
  // test. "+8765" gives 8765, while "65536" and the six digits of "008765" give nothing.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string api_command(const Args& args) {
  const std::string action = args.size() >= 2 ? args[1] : std::string();
  if (action == "serve") return serve(args);
  if (action == "token") {
    use_data_dir_for_secrets();
    return secret::local_api_token();
  }
  if (action == "rotate-token") {
    use_data_dir_for_secrets();
    return secret::rotate_local_api_token();
  }
  throw Error(std::string(kApiUsage));
}

std::string clip_command(const Args& args) {
  const auto address = positional_arg(args, 1);
  if (!address) throw Error("missing webpage URL");
  clip::ClipInput input;
  input.dir_path = absolute_notes_dir(notes_dir(args));
  input.url = *address;
  input.folder = option_value(args, "--folder");
  input.title = option_value(args, "--title");
  input.selected_text = option_value(args, "--selection");
  input.content = option_value(args, "--content");
  if (const auto tags = option_value(args, "--tags")) input.tags = split_tags(*tags);

  const clip::WebClipResult result = clip::clip_web_page_core(input, *clip::web_clip_settings(), {});
  const NoteRef note = index_cli_note(result.file_path, input.dir_path);
  {
    // The handle lives only for this block, so it is gone before the refresh is queued and the
    // note handed over.
    const auto conn = open_cli_database();
    clip::save_web_clip_metadata(*conn, note.id, result.metadata);
  }
  try {
    append_pending_action(PendingAction{.action = "refresh", .path = note.path, .title = note.title, .query = {}, .content = {}});
  } catch (const std::exception&) {
    // Not reported: the desktop program refreshes by itself later.
  }
  if (has_flag(args, "--open")) hand_over(note.path, note.title);
  Json answer = Json::object();
  answer["clipped_at"] = result.clipped_at;
  answer["id"] = note.id;
  answer["path"] = note.path;
  answer["source_url"] = result.source_url;
  answer["title"] = note.title;
  answer["word_count"] = result.word_count;
  return json_output(answer);
}

}  // namespace quillora::cli
