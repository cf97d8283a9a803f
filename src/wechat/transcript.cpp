/*
 * Splits a chat export into messages by finding its header lines first and then taking the text
 * between them as bodies. parse_chat_messages normalizes the input if needed, collects the header
 * matches up to a bound, and only then checks the numbers and builds the messages. Body limits
 * come from the neighbouring matches, so the matches have to stay in text order.
 */
#include "wechat/transcript.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/regex.h"
#include "core/text.h"

namespace quillora::wechat {
namespace {

// Compiled once, on first use. With multi_line, ^ matches at each line start, so a header may
// follow any newline. The closing \n is required: a date line that ends the text without one is no
// header.
const regex::Regex& header_pattern() {
  static const regex::Regex pattern("^·([^\\n]+)\\n(\\d{4})年(\\d{1,2})月(\\d{1,2})日 (\\d{2}):(\\d{2})\\n",
                                    regex::Options{.multi_line = true});
  return pattern;
}

// The loop refuses signs, which from_chars would accept as '-' for a signed type, and digits
// outside ASCII. from_chars then refuses empty input and values too large for T.
template <class T>
std::optional<T> ascii_number(std::string_view digits) {
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, since it indexes the table.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

std::string two(unsigned value) {
  std::string out = std::to_string(value);
  return out.size() < 2 ? "0" + out : out;
}

// Widened to 64 bits before negating, because the lowest int32 has no positive counterpart. The
// padding leaves the sign outside: 7 gives "0007" and -7 gives "-0007".
std::string year_text(std::int32_t year) {
  std::string digits = std::to_string(year < 0 ? -static_cast<std::int64_t>(year) : year);
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  return year < 0 ? "-" + digits : digits;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

void to_json(Json& json, const WechatChatMessage& message) {
  json = Json::object();
  json["sender"] = message.sender;
  json["text"] = message.text;
  json["time"] = message.time;
}

std::string normalize_chat_text(std::string_view text) {
  std::string out(text);
  normalize_chat_text_in_place(out);
  return out;
}

// Compacts toward the front; `kept` never passes `from`, so the search still sees unmoved bytes.
// For "a\r\nb" the first round keeps "a" and sets from to 2, the LF; the second moves "\nb" to
// offset 1, and the size becomes 3. A lone CR stays.
void normalize_chat_text_in_place(std::string& text) {
  const std::string_view view = text;
  std::size_t from = 0;
  while (view.substr(from).starts_with(kBom)) from += kBom.size();
  // Moved down a line at a time: only the CR of each CR LF is left out.
  std::size_t kept = 0;
  for (;;) {
    const std::size_t crlf = view.find("\r\n", from);
    const std::size_t end = crlf == std::string_view::npos ? view.size() : crlf;
    // The two ranges can overlap, hence memmove.
    if (kept != from) std::memmove(text.data() + kept, text.data() + from, end - from);
    kept += end - from;
    if (crlf == std::string_view::npos) break;
    from = crlf + 1;
  }
  text.resize(kept);
}

std::optional<std::vector<WechatChatMessage>> parse_chat_messages(std::string_view input, ChatParseFailure* why) {
  // Set up front so that the plain early returns need not set it. It holds this value after a
  // success too, so it means something only when there is no result.
  if (why) *why = ChatParseFailure::unrecognised;
  // Text already normalized (the archive reader's) is read in place.
  std::string normalized;
  std::string_view text = input;
  if (text.starts_with(kBom) || text.find("\r\n") != std::string_view::npos) {
    normalized = normalize_chat_text(input);
    // `text` now views `normalized`, which is therefore declared outside this block.
    text = normalized;
  }
  // Headers never match empty. The search stops at the first header past the
  // bound: a long transcript that is kept as text is not matched through.
  std::vector<regex::Match> matches;
  for (std::size_t from = 0; from < text.size();) {
    auto m = header_pattern().find(text, from);
    if (!m) break;
    if (matches.empty() && m->start() != 0) return std::nullopt;
    // Checked before the push: 10,000 headers pass and the 10,001st ends the parse.
    if (matches.size() == kMaxChatHeaders) {
      if (why) *why = ChatParseFailure::too_many_headers;
      return std::nullopt;
    }
    from = m->end();
    matches.push_back(std::move(*m));
  }
  if (matches.empty()) return std::nullopt;
  std::vector<WechatChatMessage> messages;
  messages.reserve(matches.size());
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const auto& m = matches[i];
    const auto year = ascii_number<std::int32_t>(m.group(2));
    const auto month = ascii_number<unsigned>(m.group(3));
    const auto day = ascii_number<unsigned>(m.group(4));
    const auto hour = ascii_number<unsigned>(m.group(5));
    const auto minute = ascii_number<unsigned>(m.group(6));
    if (!year || !month || !day || !hour || !minute) return std::nullopt;
    // The month range comes first, since days_in_month must not be called with a month outside it.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
    if (*hour > 23 || *minute > 59) return std::nullopt;
    const std::size_t body_end = i + 1 < matches.size() ? matches[i + 1].start() : text.size();
    // "·Ann\n2024年2月9日 08:05\nhi\n" gives sender "Ann", time "2024-02-09 08:05" and text "hi";
    // trimming drops the newline before the next header.
    messages.push_back({std::string(m.group(1)),
                        year_text(*year) + "-" + two(*month) + "-" + two(*day) + " " + two(*hour) + ":" + two(*minute),
                        text::trim_white_space(text.substr(m.end(), body_end - m.end()))});
  }
  return messages;
}

}  // namespace quillora::wechat
