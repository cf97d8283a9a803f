// The desktop program's front door: verbs and quillora:// links.
//
// Classifies the first argument only. A verb word runs through cli::run and
// ends the process; a link is carried out or queued for the desktop front end
// and the desktop program then starts, except that a successful "append" link
// ends the process quietly; anything else starts the desktop program. Links
// work only inside the trusted notes root: a path outside it is refused.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "cli/args.h"

namespace quillora::cli {

inline constexpr std::string_view kLinkPrefix = "quillora://";
inline constexpr std::string_view kShareInboxLink = "quillora://share-inbox";
inline constexpr std::size_t kClipTitleChars = 200;
inline constexpr std::size_t kClipSelectionChars = 60000;

// The desktop program goes on starting.
struct StartDesktop {};
// The process ends with this code after writing these texts.
struct EndProcess {
  int code = 0;
  std::string out;
  std::string err;
};
using FrontDoorOutcome = std::variant<StartDesktop, EndProcess>;

bool is_link(std::string_view arg);

// Carries out one link. Gives true when the desktop program should start,
// false when the process ends quietly; throws quillora::Error on failure.
bool run_link(std::string_view link);

// args: the arguments after the program path.
FrontDoorOutcome front_door(const Args& args);

// Prints, flushes and ends the process for EndProcess; returns false
// (nothing handled) for StartDesktop.
bool handle_command_line(int argc, char** argv);

// Writes out, then err, flushes both (ignoring failures) and ends the process.
[[noreturn]] void exit_with_code(int code);

Args args_from_argv(int argc, char** argv);

}  // namespace quillora::cli
