/*
 * Turns text into a Url, resolves references against a base and writes a Url back as text. parse
 * cleans the input, reads the scheme and hands the remainder to parse_authority, parse_relative or
 * parse_tail. Components are percent-encoded as they are stored, so href only has to join them.
 * The schemes in kSpecial take a backslash as a slash, need a host (except file) and have it put
 * through IDNA and IPv4 handling. Errors are returned as short texts. The form functions convert
 * between key-value pairs and query text.
 */
#include "core/url.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include <array>
#include <cstring>

#include "core/icu_library.h"
#include "core/text.h"

namespace quillora::url {
namespace {

using Result = std::expected<Url, std::string>;

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadIdna = "invalid international domain name";
constexpr std::string_view kCannotBeBase = "cannot be a base";

struct SpecialScheme {
  std::string_view name;
  int port;  // -1: none
};
constexpr SpecialScheme kSpecial[] = {{"ftp", 21}, {"file", -1}, {"http", 80},
                                      {"https", 443}, {"ws", 80},  {"wss", 443}};

// Matches exact lower case, which parse ensures by lowering the scheme. The pointer goes into a
// static table, so it stays valid.
const SpecialScheme* special_scheme(std::string_view scheme) {
  for (const auto& s : kSpecial) {
    if (s.name == scheme) return &s;
  }
  return nullptr;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the byte must be written as %XX. kUnreserved is tested by what may stay, and kFragment
// has its own list; the others build on one another, from query to path, then to path segment or
// userinfo, with the last set extending userinfo. The order of the tests matters, as each early
// return leaves only the larger sets.
bool in_set(unsigned char c, EncodeSet set) {
  if (set == EncodeSet::kUnreserved) {
    return !(is_alpha(static_cast<char>(c)) || is_digit(static_cast<char>(c)) || c == '-' ||
             c == '.' || c == '_' || c == '~');
  }
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::kC0Control) return false;
  if (set == EncodeSet::kFragment) {
    return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  }
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::kQuery) return query;
  if (set == EncodeSet::kSpecialQuery) return query || c == '\'';
  const bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::kPath) return path;
  if (set == EncodeSet::kPathSegment) return path || c == '/' || c == '%' || c == '\\';
  const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                        (c >= '[' && c <= '^') || c == '|';
  if (set == EncodeSet::kUserinfo) return userinfo;
  return userinfo || c == '$' || c == '%' || c == '&' || c == '+' || c == ',';
}

// Sets that leave '%' alone keep escapes already present in the text. A byte such as 0xE9 is
// written from its two halves, 14 and 9, as %E9.
void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

// Trims C0 controls and spaces, removes tabs and line breaks, repairs UTF-8.
std::string preprocess(std::string_view input) {
  std::size_t b = 0;
  std::size_t e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out.push_back(input[i]);
  }
  return text::lossy_utf8(out);
}

bool forbidden_host_char(char c) {
  // The length of 17 is given because the text starts with a zero byte, at which a plain
  // conversion would stop.
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos;
}

bool forbidden_domain_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return forbidden_host_char(c) || u < 0x20 || c == '%' || u == 0x7F;
}

// ---- IPv4 / IPv6 -------------------------------------------------------------

std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // The prefix picks the base: "0x1F" is 31, "010" is 8 and "10" is 10. A bare "0x" leaves no
  // digits and counts as 0.
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : part) {
    const int d = text::hex_digit_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > 0xFFFFFFFFFFULL) v = 0xFFFFFFFFFFULL;  // saturate; far beyond any valid part
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so "1.2.3.4." has four parts. A lone empty part is kept, so
  // parts.back() is valid for callers.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

// Decides on the last label only, so "a.b.7" is taken as an IPv4 address and then fails in
// parse_ipv4 instead of passing as a name. All-digit labels count even when they are not valid
// octal, such as "09".
bool ends_in_number(std::string_view host) {
  const auto parts = split_dots(host);
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  const auto parts = split_dots(host);
  if (parts.size() > 4) return std::unexpected(std::string(kBadIpv4));
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    if (p.empty()) return std::unexpected(std::string(kBadIpv4));
    auto n = ipv4_number(p);
    if (!n) return std::unexpected(std::string(kBadIpv4));
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string(kBadIpv4));
  }
  // The last number fills all the bytes the earlier ones leave: with three parts it covers two
  // bytes, so the limit is 1 << 16. "192.168.257" becomes 192.168.1.1.
  const std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string(kBadIpv4));
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", v >> 24 & 255, v >> 16 & 255, v >> 8 & 255, v & 255);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view inside) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(inside);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::unexpected(std::string(kBadIpv6));
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  int best = -1;
  // Starting at 1 means a run needs at least two zero pieces to be shortened, and the strict
  // comparison keeps the first of equal runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before has already written one colon, so one more completes "::"; at the start
      // both are needed. 1:0:0:2:0:0:0:3 gives [1:0:0:2::3].
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const icu_library::Api* loaded = nullptr;
  try {
    loaded = &icu_library::icu();
  } catch (const std::exception&) {
    return std::unexpected(std::string(kBadIdna));
  }
  const auto& icu = *loaded;
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call that gets here and reused for the life of the process. A failed open
  // is remembered too, so later calls return the same error.
  static UIDNA* idna = icu.idna_open(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (idna == nullptr) return std::unexpected(std::string(kBadIdna));
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  status = U_ZERO_ERROR;
  int32_t n = icu.idna_name_to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow n is the full length needed, so the retry has enough room. info and status are
  // reset because ICU does nothing when given a failed status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    n = icu.idna_name_to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  // Hyphen placement and DNS lengths are not checked by URL parsing.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
    return std::unexpected(std::string(kBadIdna));
  }
  out.resize(static_cast<std::size_t>(n));
  // Characters that IDNA drops, such as a soft hyphen, can leave nothing.
  if (out.empty()) return std::unexpected(std::string(kBadIdna));
  return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(std::string(kBadIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Hosts of other schemes stay opaque text: no decoding, lower-casing, IDNA or IPv4 reading, just
  // a character check and escaping.
  if (!special) {
    for (char c : input) {
      if (forbidden_host_char(c)) return std::unexpected(std::string(kBadDomainChar));
    }
    return percent_encode(input, EncodeSet::kC0Control);
  }
  // Decoding comes before IDNA, so an escaped letter and the plain one give the same host.
  const std::string domain = text::lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // Checked after mapping, since decoding can produce characters the input did not show, such as
  // '/' from %2F.
  for (char c : *ascii) {
    if (forbidden_domain_char(c)) return std::unexpected(std::string(kBadDomainChar));
  }
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths -------------------------------------------------------------------

bool is_separator(char c, bool special) { return c == '/' || (special && c == '\\'); }

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Adds the segments of `text` (a path, maybe beginning with a separator).
void parse_path_into(Url& url, std::string_view text, bool special) {
  // The first separator only starts the path. For a special URL an empty text still runs the loop
  // once and leaves one empty segment, written as "/".
  if (!text.empty() && is_separator(text.front(), special)) text.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < text.size() && !is_separator(text[end], special)) ++end;
    const std::string_view segment = text.substr(start, end - start);
    const bool last = end >= text.size();
    if (is_double_dot(segment)) {
      if (!url.path.empty()) url.path.pop_back();
      // A path ending in a dot segment names a directory, so it gets an empty last segment:
      // "/a/b/.." leaves "a" and "", written /a/. At the root there is nothing to remove, and
      // "/.." is just "/".
      if (last) url.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) url.path.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::kPath);
      url.path.push_back(std::move(encoded));
    }
    if (last) break;
    start = end + 1;
  }
}

// Parses path, query and fragment from `rest`.
void parse_tail(Url& url, std::string_view rest, bool with_path) {
  const bool special = url.is_special();
  // The fragment is cut off first, because a '?' after '#' belongs to it.
  const std::size_t hash = rest.find('#');
  std::string_view before_hash = rest.substr(0, hash);
  if (hash != std::string_view::npos) {
    std::string f;
    append_encoded(f, rest.substr(hash + 1), EncodeSet::kFragment);
    url.fragment = std::move(f);
  }
  const std::size_t q = before_hash.find('?');
  if (q != std::string_view::npos) {
    std::string query;
    append_encoded(query, before_hash.substr(q + 1),
                   special ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
    url.query = std::move(query);
  }
  // Without with_path, text before '?' or '#' is ignored and the path the caller set stays. Query
  // and fragment are likewise touched only when their mark is present, which lets parse_relative
  // copy the base's query first.
  if (!with_path) return;
  const std::string_view path = before_hash.substr(0, q);
  if (special || !path.empty()) parse_path_into(url, path, special);
}

// Parses "userinfo@host:port" followed by the rest of the URL.
Result parse_authority(Url url, std::string_view rest) {
  const bool special = url.is_special();
  std::size_t end = 0;
  while (end < rest.size() && !is_separator(rest[end], special) && rest[end] != '?' &&
         rest[end] != '#') {
    ++end;
  }
  std::string_view authority = rest.substr(0, end);
  // The last '@' ends the user information; earlier ones belong to it and are stored as %40. In
  // "u@v@h" the user is "u%40v" and the host is h.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first colon divides name from password, so later ones are part of the password.
    const std::size_t colon = userinfo.find(':');
    url.username.clear();
    url.password.clear();
    append_encoded(url.username, userinfo.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos) {
      append_encoded(url.password, userinfo.substr(colon + 1), EncodeSet::kUserinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(std::string(kEmptyHost));
  }
  // Colons inside brackets belong to an IPv6 address; the first one outside begins the port.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    const std::string_view port_text = authority.substr(colon + 1);
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::unexpected(std::string(kBadPort));
    }
    if (!port_text.empty()) {
      std::uint64_t port = 0;
      // Tested after each digit, so a long run of digits is refused before the number can
      // overflow.
      for (char c : port_text) {
        port = port * 10 + static_cast<std::uint64_t>(c - '0');
        if (port > 65535) return std::unexpected(std::string(kBadPort));
      }
      const auto* s = special_scheme(url.scheme);
      // The scheme's default port is left unset, so an http URL with :80 prints the same as one
      // without it.
      if (s == nullptr || s->port != static_cast<int>(port)) url.port = static_cast<std::uint16_t>(port);
    }
  }
  if (special && host_text.empty()) {
    if (url.scheme != "file") return std::unexpected(std::string(kEmptyHost));
    url.host = "";
  } else {
    auto host = parse_host(host_text, special);
    if (!host) return std::unexpected(host.error());
    url.host = url.scheme == "file" && *host == "localhost" ? "" : std::move(*host);
  }
  url.path.clear();
  parse_tail(url, rest.substr(end), true);
  return url;
}

Result parse_relative(std::string_view ref, const Url& base) {
  Url url;
  url.scheme = base.scheme;
  const bool special = base.is_special();
  if (ref.size() >= 2 && is_separator(ref[0], special) && is_separator(ref[1], special)) {
    std::size_t skip = 2;
    while (special && skip < ref.size() && is_separator(ref[skip], special)) ++skip;
    return parse_authority(std::move(url), ref.substr(skip));
  }
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
  if (!ref.empty() && is_separator(ref[0], special)) {
    parse_tail(url, ref, true);
    return url;
  }
  url.path = base.path;
  if (ref.empty() || ref[0] == '#' || ref[0] == '?') {
    // Only an empty reference or a bare fragment keeps the base's query; "?x" replaces it.
    if (ref.empty() || ref[0] == '#') url.query = base.query;
    parse_tail(url, ref, false);
    return url;
  }
  // The base's last segment is the one the reference replaces: against /a/b, "c" gives /a/c and
  // "../c" gives /c.
  if (!url.path.empty()) url.path.pop_back();
  std::string_view r = ref;
  const std::size_t stop = r.find_first_of("?#");
  parse_path_into(url, r.substr(0, stop), special);
  parse_tail(url, stop == std::string_view::npos ? std::string_view{} : r.substr(stop), false);
  return url;
}

}  // namespace

bool Url::is_special() const { return special_scheme(scheme) != nullptr; }

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  const auto* s = special_scheme(scheme);
  if (s != nullptr && s->port >= 0) return static_cast<std::uint16_t>(s->port);
  return std::nullopt;
}

std::string Url::host_port() const {
  if (!host) return {};
  return port ? fmt::format("{}:{}", *host, *port) : *host;
}

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  // The slash comes before each segment, so no segments give "" and one empty segment gives "/".
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }
std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Without a host, a path whose first segment is empty would begin with "//" and be read back
    // as an authority. "/." in front prevents that, and parse removes the dot segment again.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // File URLs and unlisted schemes give "null", which same_origin treats as matching nothing, not
  // even the same URL.
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    return scheme + "://" + host_port();
  }
  return "null";
}

std::string Url::redacted() const {
  // Works on a copy, so this URL keeps its credentials. A non-empty query becomes an ellipsis,
  // while the path and fragment stay in the result.
  Url copy = *this;
  copy.clear_credentials();
  if (copy.query && !copy.query->empty()) copy.query = "\u2026";
  return copy.href();
}

void Url::clear_credentials() {
  username.clear();
  password.clear();
}

void Url::append_path_segment(std::string_view text_in) {
  // Tabs and line breaks are dropped as in preprocess, then '/' and '%' are escaped, so "a/b"
  // becomes the single segment "a%2Fb".
  std::string raw;
  for (char c : text_in) {
    if (c != '\t' && c != '\n' && c != '\r') raw.push_back(c);
  }
  path.push_back(percent_encode(raw, EncodeSet::kPathSegment));
}

void Url::pop_empty_last_segment() {
  // A path written with a final slash ends in an empty segment. Appending b after it would give
  // /a//b; removing it first gives /a/b.
  if (!path.empty() && path.back().empty()) path.pop_back();
}

void Url::append_query_pairs(const QueryPairs& pairs) {
  if (pairs.empty()) return;
  std::string q = query.value_or("");
  const std::string more = form_urlencode(pairs);
  q += q.empty() ? more : "&" + more;
  query = std::move(q);
}

QueryPairs Url::query_pairs() const { return query ? form_urldecode(*query) : QueryPairs{}; }

Result parse(std::string_view input, const Url* base) {
  const std::string in = preprocess(input);
  std::string_view rest = in;
  std::size_t p = 0;
  bool has_scheme = false;
  if (!rest.empty() && is_alpha(rest[0])) {
    p = 1;
    while (p < rest.size() && (is_alpha(rest[p]) || is_digit(rest[p]) || rest[p] == '+' ||
                               rest[p] == '-' || rest[p] == '.')) {
      ++p;
    }
    has_scheme = p < rest.size() && rest[p] == ':';
  }
  if (!has_scheme) {
    if (base == nullptr) return std::unexpected(std::string(kNoBase));
    // An opaque base has no path segments to resolve against, so only a fragment can be applied.
    if (base->opaque_path) {
      if (rest.empty() || rest[0] != '#') return std::unexpected(std::string(kCannotBeBase));
      Url url = *base;
      url.fragment.reset();
      parse_tail(url, rest, false);
      return url;
    }
    return parse_relative(rest, *base);
  }
  Url url;
  for (char c : rest.substr(0, p)) url.scheme.push_back(lower(c));
  rest.remove_prefix(p + 1);
  if (url.is_special()) {
    const bool starts_with_slash = !rest.empty() && is_separator(rest[0], true);
    // "http:x" against an http base is the relative reference x; without a base of that scheme it
    // names the host x.
    if (base != nullptr && base->scheme == url.scheme && !starts_with_slash) {
      return parse_relative(rest, *base);
    }
    if (url.scheme == "file") {
      if (rest.size() >= 2 && is_separator(rest[0], true) && is_separator(rest[1], true)) {
        return parse_authority(std::move(url), rest.substr(2));
      }
      url.host = "";
      parse_tail(url, rest, true);
      return url;
    }
    std::size_t skip = 0;
    while (skip < rest.size() && is_separator(rest[skip], true)) ++skip;
    return parse_authority(std::move(url), rest.substr(skip));
  }
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    return parse_authority(std::move(url), rest.substr(2));
  }
  if (!rest.empty() && rest[0] == '/') {
    parse_tail(url, rest, true);
    return url;
  }
  // With no slash after the colon, as in "mailto:x", the text up to '?' or '#' is kept whole, not
  // divided into segments.
  const std::size_t stop = rest.find_first_of("?#");
  std::string opaque;
  append_encoded(opaque, rest.substr(0, stop), EncodeSet::kC0Control);
  url.opaque_path = std::move(opaque);
  parse_tail(url, stop == std::string_view::npos ? std::string_view{} : rest.substr(stop), false);
  return url;
}

std::expected<Url, std::string> join(std::string_view base, std::string_view reference) {
  auto b = parse(base);
  if (!b) return b;
  return parse(reference, &*b);
}

bool same_origin(const Url& a, const Url& b) {
  const std::string oa = a.origin();
  return oa != "null" && oa == b.origin();
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
  std::string out;
  out.reserve(bytes.size());
  append_encoded(out, bytes, set);
  return out;
}

std::string percent_decode(std::string_view text_in) {
  std::string out;
  out.reserve(text_in.size());
  for (std::size_t i = 0; i < text_in.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is, so "100%" is unchanged. "%2F"
    // gives 2 << 4 | 15, a slash.
    if (text_in[i] == '%' && i + 2 < text_in.size() && text::hex_digit_value(text_in[i + 1]) >= 0 &&
        text::hex_digit_value(text_in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(text::hex_digit_value(text_in[i + 1]) << 4 | text::hex_digit_value(text_in[i + 2])));
      i += 2;
    } else {
      out.push_back(text_in[i]);
    }
  }
  return out;
}

std::string form_urlencode_value(std::string_view text_in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text_in) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || ch == '*' || ch == '-' || ch == '.' || ch == '_') {
      out.push_back(ch);
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_urlencode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Even a pair of empty strings writes "=", so a non-empty out means a pair came before.
    if (!out.empty()) out.push_back('&');
    out += form_urlencode_value(k) + "=" + form_urlencode_value(v);
  }
  return out;
}

QueryPairs form_urldecode(std::string_view text_in) {
  QueryPairs out;
  const auto decode = [](std::string_view s) {
    // '+' becomes a space before the percent decoding, so an escaped plus (%2B) survives as '+'.
    std::string plus(s);
    for (char& c : plus) {
      if (c == '+') c = ' ';
    }
    return text::lossy_utf8(percent_decode(plus));
  };
  std::size_t start = 0;
  // The last piece sets start to the size plus 1, which ends the loop. Empty pieces are skipped:
  // "a=1&&b" gives a with 1 and b with an empty value.
  while (start <= text_in.size()) {
    std::size_t amp = text_in.find('&', start);
    if (amp == std::string_view::npos) amp = text_in.size();
    const std::string_view piece = text_in.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      out.emplace_back(decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace quillora::url
