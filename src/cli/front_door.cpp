/*
 * Decides from the first argument whether the desktop program starts or the process ends, doing a
 * link's work on the way. handle_command_line passes the arguments to front_door, which hands a
 * link to run_link and a verb to run, and then writes out the result. The link handlers share one
 * decoded query and one notes root, and they fail by throwing, which front_door turns into exit
 * code 1 and an error text. Every action but append queues a pending action before the desktop
 * goes on starting; append changes the note itself and queues nothing.
 */
#include "cli/front_door.h"

#include <cstdio>
#include <cstdlib>

#include "handover/app_data.h"
#include "cli/cli_config.h"
#include "cli/dispatcher.h"
#include "cli/link_query.h"
#include "cli/note_lookup.h"
#include "handover/cli_database.h"
#include "handover/markdown_walk.h"
#include "handover/note_files.h"
#include "handover/pending_actions.h"
#include "core/error.h"
#include "core/text.h"

namespace quillora::cli {

using handover::CliDatabaseScope;
using handover::NoteRef;
using handover::absolute_notes_dir;
using handover::append_pending_action;
using handover::append_and_index_note;
using handover::create_cli_note;
using handover::index_cli_note;
using handover::is_inside_folder;

namespace fs = std::filesystem;

namespace {

// Keeps an absent name apart from an empty value: "title=" gives an empty string, so a caller's
// value_or default applies only when the name is missing.
std::optional<std::string> query_value(const LinkQuery& query, const char* key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

bool has_non_white(std::string_view value) { return !text::trim_white_space(value).empty(); }

// The folder every link works in: the desktop's trusted root when one is
// configured, else the command line's notes folder.
fs::path link_root() {
  if (auto root = trusted_notes_root()) return *root;
  // The empty argument list means no "--notes-dir" from a command line can reach this lookup.
  return absolute_notes_dir(notes_dir({}));
}

// Throws rather than returning a flag, so a caller that checks first neither queues nor writes
// anything for a refused path.
void require_inside(const fs::path& root, const fs::path& path) {
  if (!is_inside_folder(root, path)) {
    throw Error("path is outside the notes folder: " + path.string());
  }
}

void link_new(const LinkQuery& query) {
  std::string title = query_value(query, "title").value_or("Untitled");
  fs::path root = link_root();
  std::vector<std::string> tags;
  if (auto value = query_value(query, "tags")) tags = split_tags(*value);
  std::string content = query_value(query, "content").value_or("");
  fs::path created = create_cli_note(root, title, content, tags);
  // Indexing comes before queueing because the "open" action carries the path and title of the
  // indexed note.
  NoteRef note = index_cli_note(created, root);
  append_pending_action({"open", note.path, note.title, std::nullopt, std::nullopt});
}

void link_open(const LinkQuery& query) {
  auto path = query_value(query, "path");
  if (path) {
    fs::path root = link_root();
    fs::path target(*path);
    // A relative path is judged as if it stood under the root, an absolute one as it is.
    require_inside(root, target.is_absolute() ? target : root / target);
  }
  append_pending_action({"open", path, query_value(query, "title"), std::nullopt, std::nullopt});
}

void link_clip(const LinkQuery& query) {
  auto url = query_value(query, "url");
  if (!url) url = query_value(query, "q");
  if (!url || !(url->starts_with("http://") || url->starts_with("https://"))) {
    throw Error("missing valid webpage URL");
  }
  std::optional<std::string> title;
  if (auto value = query_value(query, "title")) title = text::first_chars(*value, kClipTitleChars);
  std::optional<std::string> selection;
  // A selection of white space alone is left out of the action; any other is kept with its outer
  // white space and cut to its limit.
  if (auto value = query_value(query, "selection"); value && has_non_white(*value)) {
    selection = text::first_chars(*value, kClipSelectionChars);
  }
  append_pending_action({"clip", std::nullopt, title, url, selection});
}

void link_search(const LinkQuery& query) {
  auto text = query_value(query, "q");
  if (!text) text = query_value(query, "query");
  append_pending_action({"search", std::nullopt, std::nullopt, text, std::nullopt});
}

void link_append(const LinkQuery& query) {
  auto content = query_value(query, "content");
  if (!content) throw Error("missing content");
  auto target = query_value(query, "path");
  if (!target) target = query_value(query, "title");
  if (!target) throw Error("missing path or title");
  fs::path root = link_root();
  // The target may be a title or an id as well as a path, so the folder check needs the path of
  // the note that was found. It must stay ahead of the append, which changes the file.
  NoteRef note = resolve_note(*target, root);
  require_inside(root, note.path);
  append_and_index_note(note.path, *content, root);
}

}  // namespace

bool is_link(std::string_view arg) { return arg.size() >= kLinkPrefix.size() && arg.starts_with(kLinkPrefix); }

bool run_link(std::string_view link) {
  std::string_view rest = link;
  while (rest.starts_with(kLinkPrefix)) rest.remove_prefix(kLinkPrefix.size());
  std::string_view action = rest;
  std::string_view query_text;
  if (auto mark = rest.find('?'); mark != std::string_view::npos) {
    action = rest.substr(0, mark);
    query_text = rest.substr(mark + 1);
  }
  while (action.starts_with('/')) action.remove_prefix(1);
  while (action.ends_with('/')) action.remove_suffix(1);
  LinkQuery query = parse_link_query(query_text);

  if (action == "new") {
    link_new(query);
  } else if (action == "open") {
    link_open(query);
  } else if (action == "clip") {
    link_clip(query);
  } else if (action == "daily") {
    append_pending_action({"daily", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  } else if (action == "search") {
    link_search(query);
  } else if (action == "append") {
    link_append(query);
    return false;
  } else {
    throw Error("unsupported URI action: " + std::string(action));
  }
  return true;
}

FrontDoorOutcome front_door(const Args& args) {
  if (args.empty()) return StartDesktop{};
  const std::string& first = args[0];
  if (is_link(first)) {
    // An exact match, tested before the database scope is opened, so this link starts the desktop
    // without queueing anything.
    if (first == kShareInboxLink) return StartDesktop{};
    try {
      CliDatabaseScope database;
      if (run_link(first)) return StartDesktop{};
      return EndProcess{};
    } catch (const std::exception& e) {
      return EndProcess{1, "", "Quillora URI error: " + std::string(e.what()) + "\n"};
    }
  }
  if (!is_verb_word(first)) return StartDesktop{};
  auto result = run(args);
  if (!result) return EndProcess{1, "", "Quillora CLI error: " + result.error() + "\n"};
  // An empty result must not gain the line end added below, or a silent verb would print a blank
  // line.
  if (result->empty()) return EndProcess{};
  return EndProcess{0, *result + "\n", ""};
}

Args args_from_argv(int argc, char** argv) {
  Args args;
  // Starts at 1 to skip the program path, so args[0] is the verb or link that front_door looks at.
  for (int i = 1; i < argc; ++i) args.push_back(text::lossy_utf8(argv[i]));
  return args;
}

void exit_with_code(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // std::exit does not destroy the callers' local objects, so nothing may depend on their
  // destructors once this is called.
  std::exit(code);
}

bool handle_command_line(int argc, char** argv) {
  FrontDoorOutcome outcome = front_door(args_from_argv(argc, argv));
  if (std::holds_alternative<StartDesktop>(outcome)) return false;
  const auto& end = std::get<EndProcess>(outcome);
  // Written by length, so a zero byte inside the text does not cut it short.
  std::fwrite(end.out.data(), 1, end.out.size(), stdout);
  std::fwrite(end.err.data(), 1, end.err.size(), stderr);
  exit_with_code(end.code);
}

}  // namespace quillora::cli
