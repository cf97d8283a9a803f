/*
 * Builds an HTML page from a note and writes it under a name not yet taken. write_note_html_page
 * passes the text through note_html_page, which escapes the title and has inert_html copy the body
 * from left to right: plain text goes over as it is, script elements are skipped, and opening tags
 * go to copy_tag, which returns the index where the scan goes on. copy_tag judges one attribute at
 * a time and asks scheme_view how a browser would read its value. Nothing is kept between calls,
 * and the disk is touched in the last step alone.
 */
#include "export/export_html.h"

#include <cerrno>

#include <fmt/format.h>

#include "core/error.h"
#include "core/path_text.h"
#include "core/text.h"
#include "platform/durable_file.h"

namespace quillora::exports {

namespace fs = std::filesystem;

namespace {

// Handed to fmt::format as an argument, so its single braces stay literal; inside the format
// string each would have to be doubled.
constexpr std::string_view kStyle =
    "<style>body{max-width:800px;margin:0 auto;padding:2rem;font-family:-apple-system,BlinkMacSystemFont,'Segoe "
    "UI',Roboto,sans-serif;line-height:1.7;color:#333;background:#fff}pre{background:#f5f5f5;padding:1rem;"
    "overflow-x:auto;border-radius:6px}code{background:#f0f0f0;padding:0.2em "
    "0.4em;border-radius:3px;font-size:0.9em}table{border-collapse:collapse;width:100%}td,th{border:1px solid "
    "#ddd;padding:8px}blockquote{border-left:4px solid #ddd;margin:0;padding-left:1rem;color:#666}img{max-width:100%}"
    "</style>";

// The five characters HTML counts as white space. Vertical tab is not one, so it stays part of a
// name or value.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// word must be given in lower case, since only text is folded. at must not lie beyond text.size(),
// or the unsigned subtraction wraps.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// The attribute value as a browser compares a scheme: character references
// decoded (numeric ones with or without ";", and &colon; &tab; &newline;),
// white space and control characters dropped, lower case.
std::string scheme_view(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'f'); };
  // Sixteen kept characters are enough to judge "javascript:", which has 11. Dropped white space
  // does not count, so padding cannot use up the limit.
  while (i < value.size() && out.size() < 16) {
    char c = value[i++];
    if (c == '&' && i < value.size() && value[i] == '#') {
      std::size_t k = i + 1;
      const bool is_hex = k < value.size() && lower(value[k]) == 'x';
      if (is_hex) ++k;
      unsigned long code = 0;
      const std::size_t digits = k;
      while (k < value.size() && (is_hex ? hex(value[k]) : (value[k] >= '0' && value[k] <= '9'))) {
        // Growth stops at 0x110000, so a long run of digits cannot overflow. "&#x6A;" gives 6 * 16
        // + 10 = 106, which is "j".
        if (code < 0x110000) code = code * (is_hex ? 16 : 10) +
                 static_cast<unsigned long>(value[k] <= '9' ? value[k] - '0' : lower(value[k]) - 'a' + 10);
        ++k;
      }
      if (k > digits) {
        if (k < value.size() && value[k] == ';') ++k;
        c = code < 128 ? static_cast<char>(code) : '?';
        i = k;
      }
    } else if (c == '&') {
      // i already stands behind the "&". Tab and newline become a space, which is dropped below,
      // so "java&tab;script:" reads as "javascript:".
      for (const auto& [name, ch] : {std::pair<std::string_view, char>{"colon;", ':'}, {"tab;", ' '}, {"newline;", ' '}}) {
        if (starts_with_ci(value, i, name)) {
          c = ch;
          i += name.size();
          break;
        }
      }
    }
    // The cast keeps UTF-8 bytes, negative where char is signed, from being dropped as control
    // characters.
    if (static_cast<unsigned char>(c) <= 0x20) continue;
    out.push_back(lower(c));
  }
  return out;
}

// One tag starting at `at` ("<" then a letter); appends its inert form and
// returns the index after it. A tag or a quoted value that runs to the end
// of the text is judged all the same, since the page's closing tags follow.
std::size_t copy_tag(std::string_view text, std::size_t at, std::string& out) {
  std::size_t i = at + 1;
  while (i < text.size() && !is_space(text[i]) && text[i] != '>' && text[i] != '/') ++i;
  std::string kept(text.substr(at, i - at));
  while (i < text.size()) {
    const std::size_t space_start = i;
    while (i < text.size() && (is_space(text[i]) || text[i] == '/')) ++i;
    if (i >= text.size()) {
      kept.append(text.substr(space_start));
      break;
    }
    if (text[i] == '>') {
      kept.append(text.substr(space_start, i + 1 - space_start));
      out += kept;
      return i + 1;
    }
    const std::size_t name_start = i;
    while (i < text.size() && !is_space(text[i]) && text[i] != '=' && text[i] != '>' && text[i] != '/') ++i;
    const std::string_view name = text.substr(name_start, i - name_start);
    // j looks past white space for a "=", and i follows only if there is one. So "onclick = x" is
    // one attribute, while in "hidden id=a" the first ends without a value.
    std::size_t j = i;
    while (j < text.size() && is_space(text[j])) ++j;
    std::string_view value;
    if (j < text.size() && text[j] == '=') {
      ++j;
      while (j < text.size() && is_space(text[j])) ++j;
      if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
        // With no closing quote, close is text.size() and the value is the whole rest; min also
        // keeps j inside the text.
        const std::size_t close = std::min(text.find(text[j], j + 1), text.size());
        value = text.substr(j + 1, close - j - 1);
        j = std::min(close + 1, text.size());
      } else {
        const std::size_t start = j;
        while (j < text.size() && !is_space(text[j]) && text[j] != '>') ++j;
        value = text.substr(start, j - start);
      }
      i = j;
    }
    const bool handler = name.size() > 2 && starts_with_ci(name, 0, "on");
    // Asked of each attribute whatever its name, not just href or src; one without a value gives
    // an empty view and passes.
    const bool script_address = scheme_view(value).starts_with("javascript:");
    if (!handler && !script_address) kept.append(text.substr(space_start, i - space_start));
  }
  out += kept;
  return text.size();
}

}  // namespace

std::string inert_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t lt = text.find('<', i);
    if (lt == std::string_view::npos || lt + 1 >= text.size()) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, lt - i));
    // lt + 7 is the byte after the name. It must end the name there, or a tag such as "scripted"
    // would be removed too.
    if (starts_with_ci(text, lt + 1, "script") &&
        (lt + 7 >= text.size() || is_space(text[lt + 7]) || text[lt + 7] == '>' || text[lt + 7] == '/')) {
      // The whole element goes; an unclosed one takes the rest with it.
      std::size_t end = lt + 7;
      for (;;) {
        end = text.find('<', end);
        if (end == std::string_view::npos) return out;
        if (starts_with_ci(text, end + 1, "/script")) break;
        ++end;
      }
      const std::size_t close = text.find('>', end);
      if (close == std::string_view::npos) return out;
      i = close + 1;
      continue;
    }
    if (!is_letter(text[lt + 1])) {
      out.push_back('<');
      i = lt + 1;
      continue;
    }
    i = copy_tag(text, lt, out);
  }
  return out;
}

std::string note_html_page(const std::string& title, std::string_view body) {
  return fmt::format(
      "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
      "<title>{}</title>\n{}\n</head><body>{}</body></html>",
      text::escape_html(title), kStyle, inert_html(body));
}

std::string write_note_html_page(const fs::path& folder, const fs::path& note, std::string_view body) {
  std::string stem = note.stem().native();
  if (!text::is_valid_utf8(stem)) stem = "note";
  const std::string page = note_html_page(stem, body);
  for (unsigned n = 1;; ++n) {
    const fs::path target = folder / (n == 1 ? stem + ".html" : fmt::format("{} ({}).html", stem, n));
    try {
      platform::durable_file::publish_file(target, page,
                                           {.mode = 0644, .publish = platform::durable_file::Publish::keep_existing});
    } catch (const platform::durable_file::FileError& e) {
      // The name is claimed by the publish itself, not by a check beforehand, so a file created
      // meanwhile just leads to the next number: "a.html", then "a (2).html". Other errors end the
      // loop.
      if (e.code() == EEXIST) continue;
      throw Error(e.what());
    }
    return path_text::path_to_text(target);
  }
}

}  // namespace quillora::exports
