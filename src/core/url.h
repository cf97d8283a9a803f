// URLs: a parser and serialiser following the WHATWG URL rules for the
// special schemes (http, https, ws, wss, ftp, file) and for opaque URLs such
// as mailto:, plus percent-encoding helpers.
//
// parse strips leading and trailing C0 controls and spaces and removes every
// tab and line break, lower-cases the scheme, maps the host of a special URL
// to its lower-case ASCII form (international names through UTS #46, numeric
// IPv4 forms to dotted decimal, IPv6 to its compressed form), drops the
// scheme's default port, resolves "." and ".." segments and percent-encodes
// what the rules encode. A relative reference needs a base. Failures are
// values: the error text names the fault ("relative URL without a base",
// "invalid port number", "empty host", "invalid domain character",
// "invalid IPv4 address", "invalid IPv6 address",
// "invalid international domain name", "cannot be a base").
// The components of a Url are kept in their encoded (serialised) form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora::url {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct Url {
  std::string scheme{};    // lower case, without ":"
  std::string username{};  // encoded
  std::string password{};  // encoded
  std::optional<std::string> host{};  // serialised host; none for mailto: and the like
  std::optional<std::uint16_t> port{};  // none when absent or the scheme's default
  std::vector<std::string> path{};  // encoded segments of a hierarchical path
  std::optional<std::string> opaque_path{};  // the whole path of a URL such as mailto:
  std::optional<std::string> query{};  // encoded, without "?"
  std::optional<std::string> fragment{};  // encoded, without "#"

  bool is_special() const;
  bool has_credentials() const { return !username.empty() || !password.empty(); }
  std::optional<std::uint16_t> port_or_default() const;

  std::string href() const;  // the serialised URL
  // "scheme://host[:port]" for http(s), ws(s) and ftp; "null" for others.
  std::string origin() const;
  std::string pathname() const;  // "/a/b", or the opaque path
  std::string search() const;    // "?q" or ""
  std::string hash() const;      // "#f" or ""
  std::string host_port() const; // "host[:port]" or ""

  // The serialised URL for messages and logs: no user name or password, and a
  // non-empty query shown as "?…" (queries carry tokens and keys).
  std::string redacted() const;
  void clear_credentials();
  // Appends the text as one segment; "/" and "%" inside it are encoded too.
  void append_path_segment(std::string_view text);
  // Removes a last empty segment (the one a trailing "/" leaves).
  void pop_empty_last_segment();
  // Appends form-encoded pairs to the query ("a=1&b=2").
  void append_query_pairs(const QueryPairs& pairs);
  // The query read as form-encoded pairs.
  QueryPairs query_pairs() const;
};

std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);
// Resolves a reference against a base URL text.
std::expected<Url, std::string> join(std::string_view base, std::string_view reference);

bool same_origin(const Url& a, const Url& b);

// ---- percent-encoding --------------------------------------------------------

enum class EncodeSet {
  kC0Control,    // controls, DEL and non-ASCII bytes
  kFragment,     // + space " < > `
  kQuery,        // C0 + space " # < >
  kSpecialQuery, // query + '
  kPath,         // query + ? ` { }
  kPathSegment,  // path + / %
  kUserinfo,     // path + / : ; = @ [ \ ] ^ |
  kComponent,    // userinfo + $ % & + ,
  kUnreserved,   // everything but ASCII letters, digits and - . _ ~
};

// Encodes every byte of the set as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view bytes, EncodeSet set);
// Every "%" followed by two hex digits becomes that byte; other bytes stay.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and * - . _ stay, space
// becomes "+", every other byte "%XX".
std::string form_urlencode_value(std::string_view text);
std::string form_urlencode(const QueryPairs& pairs);
// Splits at "&" and "=", "+" becomes space, then percent-decodes (bytes that
// are not valid UTF-8 become U+FFFD). Empty pieces are skipped.
QueryPairs form_urldecode(std::string_view text);

}  // namespace quillora::url
