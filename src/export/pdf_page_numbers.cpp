/*
 * Stamps a centred "page / pages" label on the pages of a finished PDF by appending an incremental
 * update: the old bytes stay in place, and new objects, a cross-reference table and a trailer
 * pointing back to the old table follow them. Parser turns PDF syntax into Value trees, Document
 * walks the chain of classic tables so objects can be fetched by number, and collect_pages
 * flattens the page tree in reading order. add_page_numbers then writes the page dictionaries
 * again under their old numbers with extra content streams. Input outside the supported syntax
 * throws through fail, so the caller gets a complete result or an error.
 */
#include "export/pdf_page_numbers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quillora::exports::pdf {
namespace {

[[noreturn]] void fail(const std::string& why) { throw Error("PDF structure: " + why); }

// One PDF object as far as the page tree needs it: scalars (numbers, names,
// strings, booleans, null) stay as written.
struct Value {
  enum class Kind { Raw, Ref, Array, Dict } kind = Kind::Raw;
  std::string raw;
  long num = 0;
  long gen = 0;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> entries;  // keys with their "/"

  // The pointer leads into entries and is good until the dictionary changes. The first of
  // duplicate keys wins, and a value that is no dictionary has no entries, so it gives null.
  const Value* get(std::string_view key) const {
    for (const auto& [k, v] : entries)
      if (k == key) return &v;
    return nullptr;
  }
  // Replaces in place, because a second entry with the same key would be hidden behind the old one
  // in get().
  void set(const std::string& key, Value value) {
    for (auto& [k, v] : entries)
      if (k == key) {
        v = std::move(value);
        return;
      }
    entries.emplace_back(key, std::move(value));
  }
};

Value of_kind(Value::Kind kind) {
  Value v;
  v.kind = kind;
  return v;
}

Value raw(std::string text) {
  Value v;
  v.raw = std::move(text);
  return v;
}

Value ref(long num, long gen = 0) {
  Value v;
  v.kind = Value::Kind::Ref;
  v.num = num;
  v.gen = gen;
  return v;
}

// Raw text goes out exactly as it was read, so string escapes and number formats survive the round
// trip.
void write(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Raw:
      out += v.raw;
      return;
    case Value::Kind::Ref:
      out += std::to_string(v.num) + " " + std::to_string(v.gen) + " R";
      return;
    case Value::Kind::Array:
      out += "[";
      for (const Value& item : v.items) {
        out += " ";
        write(out, item);
      }
      out += " ]";
      return;
    case Value::Kind::Dict:
      out += "<<";
      for (const auto& [key, value] : v.entries) {
        out += "\n" + key + " ";
        write(out, value);
      }
      out += "\n>>";
      return;
  }
}

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
bool is_delimiter(char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '/' || c == '%';
}

// A cursor over text it does not own; the text must outlive the parser.
class Parser {
 public:
  Parser(std::string_view text, std::size_t pos) : s_(text), pos_(pos) {}

  void skip() {
    while (pos_ < s_.size()) {
      if (is_space(s_[pos_])) {
        ++pos_;
      } else if (s_[pos_] == '%') {
        while (pos_ < s_.size() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
  }

  // Stops before a delimiter as well as a blank, so "obj<<" yields "obj" and leaves "<<" for
  // value(). At a delimiter or the end of the text it throws.
  std::string token() {
    skip();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && !is_delimiter(s_[pos_])) ++pos_;
    if (start == pos_) fail("token expected at " + std::to_string(start));
    return std::string(s_.substr(start, pos_ - start));
  }

  // Accepts a number only when it fills its whole token: "12.5" stops at the point and gives
  // nullopt. On failure the position stays at the token's start, so the caller can read it another
  // way.
  std::optional<long> integer() {
    skip();
    const std::size_t start = pos_;
    long value = 0;
    const auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + s_.size(), value);
    if (ec != std::errc() || (end != s_.data() + s_.size() && !is_space(*end) && !is_delimiter(*end))) {
      pos_ = start;
      return std::nullopt;
    }
    pos_ = static_cast<std::size_t>(end - s_.data());
    return value;
  }

  void expect(std::string_view word) {
    if (token() != word) fail(std::string(word) + " expected");
  }

  Value value(int depth = 0) {
    // Bounds the recursion, so deeply nested input throws instead of using up the stack.
    if (depth > 64) fail("nesting too deep");
    skip();
    if (pos_ >= s_.size()) fail("unexpected end");
    Value v;
    const char c = s_[pos_];
    // Must be tested before the single "<" further down, which would take a dictionary for a hex
    // string.
    if (s_.substr(pos_).starts_with("<<")) {
      pos_ += 2;
      v.kind = Value::Kind::Dict;
      for (;;) {
        skip();
        if (s_.substr(pos_).starts_with(">>")) {
          pos_ += 2;
          return v;
        }
        if (pos_ >= s_.size() || s_[pos_] != '/') fail("name expected in a dictionary");
        std::string key = name();
        v.entries.emplace_back(std::move(key), value(depth + 1));
      }
    }
    if (c == '[') {
      ++pos_;
      v.kind = Value::Kind::Array;
      for (;;) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == ']') {
          ++pos_;
          return v;
        }
        // An array cut off by the end of the text ends the loop here, since value() throws when
        // nothing is left.
        v.items.push_back(value(depth + 1));
      }
    }
    if (c == '/') {
      v.raw = name();
      return v;
    }
    if (c == '(') {
      const std::size_t start = pos_++;
      int open = 1;
      while (pos_ < s_.size() && open > 0) {
        // A backslash skips the character after it, so an escaped parenthesis does not count. In
        // "(a(b)\))" the depth goes 1, 2, 1, passes over "\)" and reaches 0 at the last one.
        if (s_[pos_] == '\\') ++pos_;
        else if (s_[pos_] == '(') ++open;
        else if (s_[pos_] == ')') --open;
        ++pos_;
      }
      if (open > 0) fail("unterminated string");
      v.raw = std::string(s_.substr(start, pos_ - start));
      return v;
    }
    if (c == '<') {
      const std::size_t close = s_.find('>', pos_);
      if (close == std::string_view::npos) fail("unterminated hex string");
      v.raw = std::string(s_.substr(pos_, close + 1 - pos_));
      pos_ = close + 1;
      return v;
    }
    // A number, a keyword, or "num gen R".
    const std::size_t start = pos_;
    // Looks ahead up to two more tokens. "12 0 R" becomes a reference; in "[12 0 5]" the third
    // token is no R, so the position goes back to just after 12 and 0 is read as the next item.
    if (const auto num = integer()) {
      const std::size_t after_num = pos_;
      if (const auto gen = integer()) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == 'R' &&
            (pos_ + 1 == s_.size() || is_space(s_[pos_ + 1]) || is_delimiter(s_[pos_ + 1]))) {
          ++pos_;
          return ref(*num, *gen);
        }
      }
      pos_ = after_num;
      v.raw = std::string(s_.substr(start, pos_ - start));
      return v;
    }
    // Reals such as 12.5 and keywords such as true or null end up here.
    v.raw = token();
    return v;
  }

  std::size_t pos() const { return pos_; }

 private:
  // Expects the position on "/" and keeps it in the result; "#" escapes stay as written.
  std::string name() {
    const std::size_t start = pos_++;
    while (pos_ < s_.size() && !is_space(s_[pos_]) && !is_delimiter(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  std::string_view s_;
  std::size_t pos_;
};

struct XrefEntry {
  std::size_t offset = 0;
  long gen = 0;
};

// Keeps a view of the PDF and parses objects anew on request, so the bytes must outlive it.
class Document {
 public:
  explicit Document(std::string_view pdf) : pdf_(pdf) {
    // An updated file holds several startxref marks; the last one belongs to the newest table.
    const std::size_t at = pdf.rfind("startxref");
    if (at == std::string_view::npos) fail("no startxref");
    Parser p(pdf, at + 9);
    const auto offset = p.integer();
    if (!offset || *offset < 0) fail("bad startxref");
    startxref_ = static_cast<std::size_t>(*offset);
    std::set<std::size_t> seen;
    std::optional<std::size_t> next = startxref_;
    bool first = true;
    while (next) {
      // A /Prev that leads back to a table already read would otherwise loop for ever.
      if (*next >= pdf.size() || !seen.insert(*next).second) fail("bad cross-reference offset");
      Value trailer = read_section(*next);
      // The newest trailer is the one that describes the current document, so older ones serve
      // just for their /Prev.
      if (first) trailer_ = trailer;
      first = false;
      next.reset();
      if (const Value* prev = trailer.get("/Prev")) {
        long v = 0;
        const auto [end, ec] = std::from_chars(prev->raw.data(), prev->raw.data() + prev->raw.size(), v);
        if (ec != std::errc() || v < 0) fail("bad /Prev");
        next = static_cast<std::size_t>(v);
      }
    }
  }

  // Returns a fresh copy and sets gen from the object's own header. The number found at the offset
  // must match, which catches a table that points to the wrong place.
  Value object(long num, long& gen) const {
    const auto it = xref_.find(num);
    if (it == xref_.end()) fail("object " + std::to_string(num) + " not in the table");
    Parser p(pdf_, it->second.offset);
    const auto n = p.integer();
    const auto g = p.integer();
    if (!n || !g || *n != num) fail("object " + std::to_string(num) + " not at its offset");
    p.expect("obj");
    gen = *g;
    return p.value();
  }

  // Follows one reference; references nested inside the result stay unresolved.
  Value resolve(const Value& v) const {
    if (v.kind != Value::Kind::Ref) return v;
    long gen = 0;
    return object(v.num, gen);
  }

  const Value& trailer() const { return trailer_; }
  std::size_t startxref() const { return startxref_; }
  // By the PDF format /Size is one more than the highest object number, which makes it the first
  // number free for new objects.
  long size() const {
    const Value* s = trailer_.get("/Size");
    long v = 0;
    if (s == nullptr || std::from_chars(s->raw.data(), s->raw.data() + s->raw.size(), v).ec != std::errc())
      fail("no /Size");
    return v;
  }

 private:
  // One classic table with its trailer; earlier sections never replace
  // entries of later ones.
  Value read_section(std::size_t offset) {
    Parser p(pdf_, offset);
    if (p.token() != "xref") fail("no classic cross-reference table");
    for (;;) {
      const auto start = p.integer();
      // The word "trailer" is no integer, so it ends the loop unread and expect() below takes it.
      if (!start) break;
      const auto count = p.integer();
      if (!count || *start < 0 || *count < 0 || *count > 10'000'000) fail("bad table section");
      for (long i = 0; i < *count; ++i) {
        const auto off = p.integer();
        const auto gen = p.integer();
        const std::string kind = p.token();
        if (!off || !gen || (kind != "n" && kind != "f")) fail("bad table entry");
        // A section header "3 2" is followed by the entries of objects 3 and 4. The constructor
        // reads the newest section first, so try_emplace keeps the newest offset.
        if (kind == "n") xref_.try_emplace(*start + i, XrefEntry{static_cast<std::size_t>(*off), *gen});
      }
    }
    p.expect("trailer");
    Value trailer = p.value();
    if (trailer.kind != Value::Kind::Dict) fail("trailer is no dictionary");
    // Objects listed just in such a stream would be missing from xref_, so these files are
    // refused.
    if (trailer.get("/XRefStm") != nullptr) fail("cross-reference streams");
    return trailer;
  }

  std::string_view pdf_;
  std::map<long, XrefEntry> xref_;
  Value trailer_;
  std::size_t startxref_ = 0;
};

struct Page {
  long num = 0;
  long gen = 0;
  Value dict;
  Value resources;  // resolved, inherited when the page has none
  std::vector<double> box;
};

// All or nothing: one item that is no plain number empties the result, which collect_pages then
// rejects as a missing media box.
std::vector<double> numbers_of(const Value& array) {
  std::vector<double> out;
  if (array.kind != Value::Kind::Array) return out;
  for (const Value& item : array.items) {
    double v = 0;
    if (item.kind != Value::Kind::Raw ||
        std::from_chars(item.raw.data(), item.raw.data() + item.raw.size(), v).ec != std::errc())
      return {};
    out.push_back(v);
  }
  return out;
}

// Walks depth first in /Kids order, which is the page order. Resources and media box are handed
// down, and a node's own entry replaces the inherited one for itself and its children. A node met
// twice throws, even without a true loop.
void collect_pages(const Document& doc, const Value& node_ref, const Value& resources, const std::vector<double>& box,
                   std::set<long>& seen, std::vector<Page>& pages, int depth) {
  if (node_ref.kind != Value::Kind::Ref) fail("page tree entry is no reference");
  if (depth > 64 || !seen.insert(node_ref.num).second) fail("page tree loops");
  long gen = 0;
  Value node = doc.object(node_ref.num, gen);
  if (node.kind != Value::Kind::Dict) fail("page tree node is no dictionary");
  Value here_resources = resources;
  if (const Value* r = node.get("/Resources")) here_resources = doc.resolve(*r);
  std::vector<double> here_box = box;
  if (const Value* b = node.get("/MediaBox")) here_box = numbers_of(doc.resolve(*b));
  const Value* type = node.get("/Type");
  // A node with any other /Type, or none, counts as a page.
  if (type != nullptr && type->raw == "/Pages") {
    const Value* kids = node.get("/Kids");
    if (kids == nullptr) fail("page tree node without /Kids");
    const Value list = doc.resolve(*kids);
    if (list.kind != Value::Kind::Array) fail("/Kids is no array");
    for (const Value& kid : list.items) collect_pages(doc, kid, here_resources, here_box, seen, pages, depth + 1);
    return;
  }
  if (here_box.size() != 4) fail("page without a media box");
  pages.push_back({node_ref.num, gen, std::move(node), std::move(here_resources), std::move(here_box)});
}

void append_object(std::string& out, std::vector<std::pair<long, std::pair<std::size_t, long>>>& written, long num,
                   long gen, const std::string& body) {
  // The offset has to be taken before the append, as the table must point at the first digit of
  // "num gen obj".
  written.push_back({num, {out.size(), gen}});
  out += std::to_string(num) + " " + std::to_string(gen) + " obj\n" + body + "\nendobj\n";
}

std::string stream(const std::string& data) {
  // /Length counts the data alone, without the line break before "endstream"; for "q" it is 1.
  return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Fixed notation, because PDF numbers allow no exponent.
std::string points(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

constexpr double kWordSpacing = 1.5;  // wide enough for text extraction to see the blanks

// Helvetica's advance widths (per 1000) of the characters of a number text,
// with the word spacing of its blanks.
double text_width(std::string_view text, double size) {
  double width = 0;
  // "1 / 3" at size 9: two digits and three narrow characters make 1946 * 9 / 1000 = 17.51, and
  // two blanks add 3, so 20.51 points.
  for (char c : text) width += ((c >= '0' && c <= '9') ? 556 : 278) * size / 1000 + (c == ' ' ? kWordSpacing : 0);
  return width;
}

constexpr double kFontSize = 9;
constexpr double kCapHeight = 0.718;  // Helvetica's, per em
constexpr double kPointsPerMm = 72 / 25.4;
constexpr std::string_view kFontName = "/QuilPageNumber";

}  // namespace

// Digits, blanks and the slash need no escaping in a PDF string and are the characters text_width
// has widths for; other characters would need changes in both places.
std::string page_number_text(std::size_t page, std::size_t pages) {
  return std::to_string(page) + " / " + std::to_string(pages);
}

std::string add_page_numbers(std::string_view pdf, double bottom_margin_mm, double band_mm) {
  const Document doc(pdf);
  const Value* root_ref = doc.trailer().get("/Root");
  if (root_ref == nullptr) fail("no /Root");
  const Value root = doc.resolve(*root_ref);
  const Value* pages_ref = root.kind == Value::Kind::Dict ? root.get("/Pages") : nullptr;
  if (pages_ref == nullptr) fail("no /Pages");
  std::vector<Page> pages;
  std::set<long> seen;
  collect_pages(doc, *pages_ref, of_kind(Value::Kind::Dict), {}, seen, pages, 0);
  if (pages.empty()) return std::string(pdf);

  std::string out(pdf);
  // Must come before the first append_object, since the recorded offsets count this byte.
  if (!out.ends_with('\n')) out += '\n';
  std::vector<std::pair<long, std::pair<std::size_t, long>>> written;
  // New numbers run on from the old /Size. With /Size 12 and two pages the font is 12, the opening
  // stream 13 and the labels 14 and 15, and the new /Size is 16.
  long next = doc.size();
  const long font = next++;
  append_object(out, written, font, 0,
                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const long open = next++;
  // Saves the graphics state ahead of the page's own content, and the "Q" that begins the label
  // stream restores it. Otherwise a scale or shift left by the page would move the label. All
  // pages share this one stream.
  append_object(out, written, open, 0, stream("q"));
  // Centres the digits' height in the band. They are 0.718 * 9 = 6.46 points or 2.28 mm high, so a
  // 10 mm margin and an 8 mm band put the baseline at 10 + (8 - 2.28) / 2 = 12.86 mm.
  const double baseline_mm = bottom_margin_mm + (band_mm - kCapHeight * kFontSize / kPointsPerMm) / 2;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    Page& page = pages[i];
    const std::string label = page_number_text(i + 1, pages.size());
    // The box's own corner is added because a media box need not start at 0.
    const double x = page.box[0] + ((page.box[2] - page.box[0]) - text_width(label, kFontSize)) / 2;
    const double y = page.box[1] + baseline_mm * kPointsPerMm;
    const long number = next++;
    append_object(out, written, number, 0,
                  stream("Q\nq\nBT\n0 g\n" + points(kWordSpacing) + " Tw\n" + std::string(kFontName) + " " + points(kFontSize) + " Tf\n1 0 0 1 " +
                         points(x) + " " + points(y) + " Tm\n(" + label + ") Tj\nET\nQ"));
    // The resources with the font beside the page's own.
    Value resources = page.resources.kind == Value::Kind::Dict ? page.resources : of_kind(Value::Kind::Dict);
    Value fonts = of_kind(Value::Kind::Dict);
    if (const Value* f = resources.get("/Font")) {
      // Works on a copy that is written into the page itself, so a font dictionary shared with
      // other objects stays unchanged.
      fonts = doc.resolve(*f);
      if (fonts.kind != Value::Kind::Dict) fail("/Font is no dictionary");
    }
    fonts.set(std::string(kFontName), ref(font));
    resources.set("/Font", std::move(fonts));
    Value contents = of_kind(Value::Kind::Array);
    // Order matters: the saved state, the page's content, then the label, which is thus painted on
    // top.
    contents.items.push_back(ref(open));
    if (const Value* c = page.dict.get("/Contents")) {
      // A reference may name one stream or an array of them.
      const Value target = c->kind == Value::Kind::Ref ? doc.resolve(*c) : *c;
      if (target.kind == Value::Kind::Array) {
        for (const Value& item : target.items) contents.items.push_back(item);
      } else {
        // Keeps the reference rather than its target, since a stream has to be an indirect object.
        contents.items.push_back(*c);
      }
    }
    contents.items.push_back(ref(number));
    // An entry on the page hides the inherited one completely, which is why page.resources had to
    // carry the inherited fonts and images.
    page.dict.set("/Resources", std::move(resources));
    page.dict.set("/Contents", std::move(contents));
    std::string body;
    write(body, page.dict);
    // Reusing the number and generation makes the page tree's existing references lead to this new
    // version.
    append_object(out, written, page.num, page.gen, body);
  }

  std::sort(written.begin(), written.end());
  const std::size_t xref_at = out.size();
  out += "xref\n";
  for (const auto& [num, where] : written) {
    char line[64];
    // Writes a one-object section per object. The entry line must be exactly 20 bytes, so the
    // blank before the line break is needed: offset 1234 becomes "0000001234 00000 n ".
    std::snprintf(line, sizeof line, "%ld 1\n%010zu %05ld n \n", num, where.first, where.second);
    out += line;
  }
  Value trailer = of_kind(Value::Kind::Dict);
  trailer.set("/Size", raw(std::to_string(next)));
  trailer.set("/Root", *root_ref);
  for (const char* key : {"/Info", "/ID"})
    if (const Value* v = doc.trailer().get(key)) trailer.set(key, *v);
  // Links to the old table, through which the objects not written again are still found.
  trailer.set("/Prev", raw(std::to_string(doc.startxref())));
  out += "trailer\n";
  write(out, trailer);
  out += "\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  return out;
}

}  // namespace quillora::exports::pdf
