// Argument rules shared by every command-line verb.
//
// An argument of two or more characters that begins with "--" is an option;
// everything else (including "-h", "-" and the empty text) is a positional
// word. Ten options take the argument after them as their value; any other
// option is a flag. Matching is exact and case-sensitive on whole arguments.
// The options of every verb, "--notes-dir" and "--json", may also stand
// before the verb. Nothing here fails or touches the outside world.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::cli {

using Args = std::vector<std::string>;

bool is_option(std::string_view arg);
bool takes_value(std::string_view option);

// The k-th positional word; 0 is the verb itself.
std::optional<std::string> positional_arg(const Args& args, std::size_t k);

// The argument right after the first one equal to option, taken unchanged;
// none when the option is absent or last.
std::optional<std::string> option_value(const Args& args, std::string_view option);

// True when any argument equals flag (also when it was consumed as a value).
bool has_flag(const Args& args, std::string_view flag);

std::optional<std::string> note_option(const Args& args);

// "--notes-dir" with its value and "--json" given before the verb move to
// right after it, in their order; anything else, or a "--notes-dir" without
// a value, stops the move and stays where it is.
Args with_verb_first(const Args& args);

// The first option after the verb that is neither "--notes-dir", "--json"
// nor one of `allowed` (options separated by spaces); the value after an
// option that takes one is skipped.
std::optional<std::string> unknown_option(const Args& args, std::string_view allowed);

// A comma-separated tag list: parts trimmed of white space, empty parts
// dropped, order kept.
std::vector<std::string> split_tags(std::string_view value);

}  // namespace quillora::cli
