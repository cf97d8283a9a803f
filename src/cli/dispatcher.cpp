/*
 * Turns one argument list into either a result text or an error text. run moves leading options
 * behind the verb, answers help and "--version" itself, checks the options against kVerbOptions
 * and only then calls the function that kVerbs gives. Verb functions report failure by throwing,
 * and run turns that into the error side of its result. The tables are tied together by verb name
 * alone: a new verb needs an entry in kVerbs to run, in kVerbOptions to have its options checked,
 * in kVerbWords for is_verb_word, and a help line for its usage.
 */
#include "cli/dispatcher.h"

#include <array>
#include <functional>
#include <utility>

#include "cli/api_verb.h"
#include "cli/config_verbs.h"
#include "cli/graph_verb.h"
#include "cli/index_verbs.h"
#include "handover/cli_database.h"
#include "cli/note_verbs.h"
#include "cli/task_verbs.h"
#include "core/error.h"
#include "platform/registration.h"

namespace quillora::cli {

using handover::CliDatabaseScope;

namespace {

// verb_usage searches these lines as well, so a command line must keep its two leading spaces and
// the "quillora " before the verb to be found.
constexpr std::array<std::string_view, 26> kHelpLines = {
    "Quillora CLI",
    "",
    "Core:",
    "  quillora config set-notes-dir <dir>",
    "  quillora status [--json]",
    "  quillora new <title> [--content text] [--tags a,b] [--open]",
    "  quillora daily [--append text] [--open]",
    "  quillora append <title-or-path> <text>",
    "  quillora capture <text> [--tags a,b]",
    "  quillora clip <url> [--title text] [--tags a,b] [--folder folder] [--selection text] [--open]",
    "  quillora search <query> [--json]",
    "",
    "Knowledge:",
    "  quillora task add <text> [--note title-or-path]",
    "  quillora task list [--status todo|done|all] [--json]",
    "  quillora tag list [--json]",
    "  quillora backlinks <title-or-path> [--json]",
    "  quillora graph export [--json]",
    "  quillora ocr status [--json]",
    "",
    "Automation:",
    "  quillora api serve [--port 8765]",
    "  quillora mcp manifest",
    "  quillora install-cli",
    "",
    "Every command accepts --notes-dir <dir>. You can also set QUILLORA_NOTES_DIR.",
};

// Kept by hand beside kVerbs; it also holds the spellings that run answers without that table,
// such as "-h" and "--version".
constexpr std::array<std::string_view, 22> kVerbWords = {
    "-h",     "--help", "help",      "--version", "version", "new",    "daily",  "append",
    "capture", "clip",  "search",    "task",      "tag",     "backlinks", "graph", "ocr",
    "api",    "mcp",    "config",    "status",    "open",    "install-cli"};

using Verb = std::string (*)(const Args&);

// The array size must equal the number of entries. A larger one would leave an empty name with a
// null function, which an empty first argument would match.
constexpr std::array<std::pair<std::string_view, Verb>, 18> kVerbs = {{
    {"config", config_command},
    {"status", status_command},
    {"new", new_command},
    {"daily", daily_command},
    {"append", append_command},
    {"capture", capture_command},
    {"open", open_command},
    {"task", task_command},
    {"graph", graph_command},
    {"search", search_command},
    {"backlinks", backlinks_command},
    {"tag", tag_command},
    {"ocr", ocr_command},
    {"mcp", mcp_manifest},
    {"version", [](const Args&) { return std::string(kVersion); }},
    {"clip", clip_command},
    {"api", api_command},
    {"install-cli", install_cli_command},
}};

// The options each verb reads besides "--notes-dir" and "--json". install-cli
// takes no arguments and never fails, so it is not checked.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kVerbOptions = {{
    {"config", ""},
    {"status", ""},
    {"new", "--content --tags --open"},
    {"daily", "--append --open"},
    {"append", ""},
    {"capture", "--tags"},
    {"open", ""},
    {"task", "--note --status"},
    {"graph", ""},
    {"search", ""},
    {"backlinks", ""},
    {"tag", ""},
    {"ocr", ""},
    {"mcp", ""},
    {"version", ""},
    {"clip", "--title --tags --folder --selection --content --open"},
    {"api", "--port"},
}};

// Usage of the verbs that the help text leaves out.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kHiddenUsage = {{
    {"open", "quillora open <title-or-path>"},
    {"version", "quillora version"},
    {"help", "quillora help [command]"},
}};

}  // namespace

std::optional<std::string> verb_usage(std::string_view verb) {
  const std::string head = "  quillora " + std::string(verb);
  std::string out;
  for (std::string_view line : kHelpLines) {
    // The space after head keeps a verb from matching a longer word, and the exact comparison
    // catches lines without arguments, such as install-cli. "task" collects two lines, add and
    // list.
    if (line != head && !line.starts_with(head + " ")) continue;
    if (!out.empty()) out += '\n';
    out += line.substr(2);
  }
  for (const auto& [name, usage] : kHiddenUsage) {
    // Used only when no help line matched, so a verb listed in the help text is not described
    // twice.
    if (out.empty() && name == verb) out = usage;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string install_cli_command(const Args&) {
  const auto running = platform::registration::running_program();
  if (!running) throw Error("cannot determine the path of the running program");
  platform::registration::install_cli(*running);
  return std::string(kInstallCliDone);
}

std::string help_text() {
  std::string out;
  for (std::size_t i = 0; i < kHelpLines.size(); ++i) {
    // Line feeds go between lines only; console_main adds the last one.
    if (i > 0) out += '\n';
    out += kHelpLines[i];
  }
  return out;
}

bool is_verb_word(std::string_view arg) {
  for (auto word : kVerbWords) {
    if (word == arg) return true;
  }
  return false;
}

std::expected<std::string, std::string> run(const Args& raw_args) {
  try {
    // Declared first so that it lives until the verb has returned or thrown; it is destroyed
    // before a catch block below runs.
    CliDatabaseScope database;
    if (raw_args.empty()) return help_text();
    const Args args = with_verb_first(raw_args);
    const std::string& verb = args[0];
    // The verb word is cut off before looking for a topic, so "help new" and "--help new" both
    // find "new" as word 0. Otherwise "help" would itself be the first positional word, while
    // "--help" would be skipped as an option.
    if (verb == "help" || verb == "--help" || verb == "-h") {
      // The verb word itself may look like an option ("--help").
      const auto topic = positional_arg(Args(args.begin() + 1, args.end()), 0);
      if (!topic) return help_text();
      if (auto usage = verb_usage(*topic)) return *usage;
      return std::unexpected("unknown command: " + *topic);
    }
    // Answered ahead of the option check, so whatever follows it is ignored.
    if (verb == "--version") return std::string(kVersion);
    // Checked before the verb body runs, so a mistyped option changes nothing: "new T --tag x"
    // fails with "unknown option: --tag" and the usage line of new. A verb without an entry here
    // goes on unchecked to the next table.
    for (const auto& [name, options] : kVerbOptions) {
      if (name != verb) continue;
      if (const auto option = unknown_option(args, options))
        return std::unexpected("unknown option: " + *option + "\n" + verb_usage(verb).value_or(""));
    }
    for (const auto& [name, body] : kVerbs) {
      if (name == verb) return body(args);
    }
    return std::unexpected("unknown command: " + verb);
  } catch (const std::exception& e) {
    // Only the message survives; the exception's type is lost to the caller, which prints the text
    // as it stands.
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("unknown failure"));
  }
}

}  // namespace quillora::cli
