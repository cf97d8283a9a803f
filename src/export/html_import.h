// Turning imported HTML into Markdown note text.
//
// html_to_markdown_import keeps headings, list items and paragraph and line
// breaks, drops comments, scripts, styles and frames, and strips every other tag while
// keeping its text. It decodes five entities; "&lt;" is decoded only where the
// resulting "<" cannot open a tag, and any "<" left in front of a letter, "/",
// "!" or "?" is written as "&lt;", so the note never carries live markup such
// as a script element. Cannot fail; no side effects.
#pragma once

#include <string>
#include <string_view>

namespace quillora::exports {

std::string html_to_markdown_import(std::string_view html);

}  // namespace quillora::exports
