/*
 * Turns errors from the system, SQLite and the JSON reader into message text, and can rewrite such
 * text afterwards for the page. The io, sqlite and json functions make the raw messages. page_text
 * takes a finished message, finds system and engine wording inside it and puts the program's texts
 * in its place. It recognises a system error by rebuilding it with io_errno, so both depend on the
 * same format.
 */
#include "core/error_text.h"

#include <SQLiteCpp/Exception.h>
#include <fmt/core.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <filesystem>

namespace quillora::error_text {

std::string io_errno(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* message = strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, err);
}

std::string io(const std::error_code& ec) {
  // Only these two categories hold errno values that io_errno can render; others number their
  // errors differently and must speak for themselves.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_errno(ec.value());
  }
  return ec.message();
}

std::string io(const std::exception& e) {
  // filesystem_error derives from system_error, so it takes this path too and the paths quoted in
  // its what() are left out.
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return io(se->code());
  return e.what();
}

std::string sqlite(int result_code, std::string_view message) {
  if (!message.empty()) return std::string(message);
  return sqlite3_errstr(result_code);
}

std::string sqlite(const SQLite::Exception& e) {
  return sqlite(e.getExtendedErrorCode(), e.what());
}

std::string json(const std::exception& e) { return e.what(); }

namespace {

std::optional<std::string_view> page_word_for_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return kNotFound;
    case EINVAL:
    case ENAMETOOLONG:
    case EILSEQ:
      return kInvalidArgument;
    default:
      return std::nullopt;
  }
}

// Replaces [begin, end) of `text` with `word`; when the step before it ends
// in "不存在" and a ": " joins them, the step alone stays.
void put_word(std::string& text, std::size_t begin, std::size_t end, std::string_view word) {
  constexpr std::string_view kJoin = ": ";
  constexpr std::string_view kMissing = "不存在";
  if (begin >= kJoin.size() && std::string_view(text).substr(begin - kJoin.size(), kJoin.size()) == kJoin &&
      std::string_view(text).substr(0, begin - kJoin.size()).ends_with(kMissing)) {
    text.erase(begin - kJoin.size(), end - begin + kJoin.size());
    return;
  }
  text.replace(begin, end - begin, word);
}

}  // namespace

std::optional<std::string> page_text(std::string_view raw) {
  std::string text(raw);
  bool changed = false;
  constexpr std::string_view kOsError = " (os error ";
  for (std::size_t at = text.find(kOsError); at != std::string::npos; at = text.find(kOsError, at + 1)) {
    std::size_t digits = at + kOsError.size();
    std::size_t close = digits;
    while (close < text.size() && text[close] >= '0' && text[close] <= '9') ++close;
    // Requires one to four digits and a closing parenthesis; the cap also keeps stoi below in
    // range.
    if (close == digits || close >= text.size() || text[close] != ')' || close - digits > 4) continue;
    const int err = std::stoi(text.substr(digits, close - digits));
    const auto word = page_word_for_errno(err);
    if (!word) continue;
    // The system's message stands right before the code.
    const std::string message = io_errno(err).substr(0, io_errno(err).find(kOsError));
    // The code alone is not enough: unless the system's own wording stands before it, the text is
    // left untouched.
    if (at < message.size() || std::string_view(text).substr(at - message.size(), message.size()) != message) continue;
    const std::size_t begin = at - message.size();
    put_word(text, begin, close + 1, *word);
    // The text has changed length, so the search goes on from the replaced span; the old offset
    // could skip a later match.
    at = begin;
    changed = true;
  }
  const std::pair<std::string_view, std::string_view> engine_words[] = {
      {kQueryReturnedNoRows, kRecordNotFound},
      {"FOREIGN KEY constraint failed", kRecordNotFound},
  };
  for (const auto& [engine, word] : engine_words) {
    // Searching again from the same offset ends, because neither replacement contains an engine
    // phrase.
    for (std::size_t at = text.find(engine); at != std::string::npos; at = text.find(engine, at)) {
      put_word(text, at, at + engine.size(), word);
      changed = true;
    }
  }
  if (!changed) return std::nullopt;
  return text;
}

}  // namespace quillora::error_text
