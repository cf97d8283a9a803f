// A remote note's HTML body as Markdown, and the image links of Markdown.
//
// html_to_markdown is a fixed run of pattern passes, not an HTML parser:
// scripts, styles and frames go; links, bold, italic, list items, line
// breaks and block ends get their Markdown forms; every other tag goes; XML
// entities are decoded all-or-nothing; images come back as "![](<src>)".
// The result never holds live markup: a "<" before an ASCII letter, "/",
// "!" or "?" stays "&lt;", and a link whose scheme is not http, https or
// mailto keeps only its text. Pure; never fails.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillora::sync::outlook_notes {

std::string html_to_markdown(std::string_view html);

// XML references only (the five named ones and numeric ones); none when any
// reference of the text is not one, is empty or names no valid character.
std::optional<std::string> decode_xml_entities(std::string_view text);

// The targets of every "![alt](target)" of the text, trimmed, angle brackets removed.
std::set<std::string> image_link_targets(std::string_view markdown);

// True when the local text lacks an image link a fresh conversion has: a
// fresh target missing from the local targets, or one holding white space or
// a parenthesis that the local text does not show between angle brackets.
bool images_missing_from(const std::set<std::string>& fresh, const std::set<std::string>& local,
                         std::string_view local_text);

// Trimmed, then "<" and then ">" removed from both ends.
std::string clean_link_target(std::string_view target);

}  // namespace quillora::sync::outlook_notes
