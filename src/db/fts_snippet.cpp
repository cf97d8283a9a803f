#include "db/fts_snippet.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.h"

namespace quillora::db {

namespace {

enum class Tokenizer { words, trigrams };

struct Token {
  int start;  // byte offsets into the column text
  int end;
};

// The tokens of one column. ASCII trigram text is not listed: its token k
// covers bytes k to k+2.
struct TokenList {
  std::vector<Token> list;
  int trigram_bytes = -1;  // the text's length when the tokens are implicit

  int size() const {
    return trigram_bytes >= 0 ? std::max(trigram_bytes - 2, 0) : static_cast<int>(list.size());
  }
  int start(int k) const { return trigram_bytes >= 0 ? k : list[static_cast<std::size_t>(k)].start; }
  int end(int k) const { return trigram_bytes >= 0 ? k + 3 : list[static_cast<std::size_t>(k)].end; }
};

struct Hit {
  int phrase;
  int column;
  int offset;  // token position
};

// Byte classes of the word scan: 0 separates tokens, 1 is an ASCII letter
// or digit, 2 is a byte above 0x7F.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = 1;
  for (std::size_t c = 0x80; c < 256; ++c) t[c] = 2;
  return t;
}();

struct Recorder {
  std::vector<Token>* out;
  int shift;
};

int record_token(void* ctx, int flags, const char*, int, int start, int end) {
  auto* r = static_cast<Recorder*>(ctx);
  if ((flags & FTS5_TOKEN_COLOCATED) == 0) r->out->push_back({start + r->shift, end + r->shift});
  return SQLITE_OK;
}

// Word tokens. An ASCII byte other than a letter or digit always separates
// tokens, so a run of ASCII letters and digits is one token, and only a run
// that holds bytes above 0x7F is handed to the table's tokenizer.
int split_words(const Fts5ExtensionApi* api, Fts5Context* fts, std::string_view text,
                std::size_t limit, std::vector<Token>& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const int n = static_cast<int>(text.size());
  for (int i = 0; i < n && out.size() < limit;) {
    if (kByteClass[s[i]] == 0) {
      ++i;
      continue;
    }
    const int start = i;
    unsigned char seen = 0;
    for (; i < n && kByteClass[s[i]] != 0; ++i) seen |= kByteClass[s[i]];
    if (seen == 1) {
      out.push_back({start, i});
      continue;
    }
    Recorder r{&out, start};
    const int rc = api->xTokenize(fts, text.data() + start, i - start, &r, record_token);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Token boundaries exactly as the table's tokenizer reports them, the first
// `limit` tokens at least (a word list may stop there). Trigram text that is
// ASCII without NUL needs no list; for other text the tokenizer's end offsets
// follow the case-folded bytes, so only the tokenizer itself can report them.
int split_tokens(const Fts5ExtensionApi* api, Fts5Context* fts, Tokenizer kind,
                 std::string_view text, std::size_t limit, TokenList& out) {
  out.list.clear();
  out.trigram_bytes = -1;
  if (kind == Tokenizer::words) {
    out.list.reserve(std::min(text.size() / 4, limit));
    return split_words(api, fts, text, limit, out.list);
  }
  if (std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u != 0 && u < 0x80;
      })) {
    out.trigram_bytes = static_cast<int>(text.size());
    return SQLITE_OK;
  }
  Recorder r{&out.list, 0};
  return api->xTokenize(fts, text.data(), static_cast<int>(text.size()), &r, record_token);
}

// The sentence starts of one column's tokens, met in ascending order: token
// k starts a sentence when it is the first, or when whitespace precedes it
// and the last byte before that whitespace is '.' or ':'. Tokens start in
// ascending byte order, so every byte and every token is looked at once,
// however many hits ask.
class SentenceStarts {
 public:
  SentenceStarts(std::string_view text, const TokenList& tokens) : text_(text), tokens_(tokens) {}

  // The last sentence start at or before token `at` (clamped to the last
  // token); calls must not go back. -1 without tokens.
  int at_or_before(int at) {
    const int k = std::min(at, tokens_.size() - 1);
    for (; next_ <= k; ++next_) {
      if (starts(next_)) last_ = next_;
    }
    return last_;
  }

 private:
  bool starts(int k) {
    if (k == 0) return true;
    const int begin = tokens_.start(k);
    for (; scanned_ < begin; ++scanned_) {
      const char c = text_[static_cast<std::size_t>(scanned_)];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') last_solid_ = scanned_;
    }
    return last_solid_ >= 0 && last_solid_ != begin - 1 &&
           (text_[static_cast<std::size_t>(last_solid_)] == '.' || text_[static_cast<std::size_t>(last_solid_)] == ':');
  }

  std::string_view text_;
  const TokenList& tokens_;
  int next_ = 0;        // the next token to look at
  int last_ = -1;       // the last sentence start found
  int scanned_ = 0;     // bytes before this one are scanned
  int last_solid_ = -1; // the last byte before scanned_ that is not whitespace
};

// Scores windows of `window` tokens of one column whose starts never go
// back: 1000 for the first hit of each phrase, 1 for each further hit.
// `adjusted` receives a start that centres the hits, kept inside the column.
// The hits are in (column, offset) order, so those inside the window are a
// run of the list that only moves forward: each hit enters and leaves once.
class WindowScorer {
 public:
  WindowScorer(const std::vector<Hit>& hits, const std::vector<int>& phrase_sizes, int window, int column)
      : hits_(hits), phrase_sizes_(phrase_sizes), window_(window), in_window_(phrase_sizes.size(), 0) {
    while (lo_ < hits_.size() && hits_[lo_].column < column) ++lo_;
    hi_ = lo_;
    column_end_ = lo_;
    while (column_end_ < hits_.size() && hits_[column_end_].column == column) ++column_end_;
  }

  int score(int from, int doc_tokens, int* adjusted) {
    int first = -1, last = 0;
    if (window_ > 0) {
      const std::int64_t end = static_cast<std::int64_t>(from) + window_;
      for (; hi_ < column_end_ && hits_[hi_].offset < end; ++hi_) count(hits_[hi_].phrase, 1);
      for (; lo_ < hi_ && hits_[lo_].offset < from; ++lo_) count(hits_[lo_].phrase, -1);
      if (lo_ < hi_) {
        first = hits_[lo_].offset;
        last = hits_[hi_ - 1].offset + phrase_sizes_[static_cast<std::size_t>(hits_[hi_ - 1].phrase)];
      }
    }
    if (adjusted) {
      std::int64_t start = first - (window_ - (last - first)) / 2;
      if (start + window_ > doc_tokens) start = doc_tokens - window_;
      if (start < 0) start = 0;
      *adjusted = static_cast<int>(start);
    }
    return 1000 * distinct_ + (hits_in_ - distinct_);
  }

 private:
  void count(int phrase, int n) {
    int& in = in_window_[static_cast<std::size_t>(phrase)];
    if (in == 0) ++distinct_;
    in += n;
    if (in == 0) --distinct_;
    hits_in_ += n;
  }

  const std::vector<Hit>& hits_;
  const std::vector<int>& phrase_sizes_;
  int window_;
  std::vector<int> in_window_;  // hits of each phrase inside the window
  std::size_t lo_ = 0;          // the first hit inside the window
  std::size_t hi_ = 0;          // one past the last hit inside the window
  std::size_t column_end_ = 0;  // one past the column's last hit
  int distinct_ = 0;
  int hits_in_ = 0;
};

// Walks the hits of one column with overlapping hits merged into one range
// of token positions; start is -1 once they are used up.
struct HitRanges {
  const std::vector<Hit>& hits;
  const std::vector<int>& phrase_sizes;
  int column;
  std::size_t next = 0;
  int start = -1;
  int end = -1;

  void advance() {
    start = end = -1;
    for (; next < hits.size(); ++next) {
      const Hit& h = hits[next];
      if (h.column != column) continue;
      const int last = h.offset - 1 + phrase_sizes[static_cast<std::size_t>(h.phrase)];
      if (start < 0) {
        start = h.offset;
        end = last;
      } else if (h.offset <= end) {
        end = std::max(end, last);
      } else {
        break;
      }
    }
  }
};

std::string value_text(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string(p) : std::string();
}

int fts_column_text(const Fts5ExtensionApi* api, Fts5Context* fts, int column, std::string_view& out,
                bool& present) {
  const char* text = nullptr;
  int n = 0;
  const int rc = api->xColumnText(fts, column, &text, &n);
  present = text != nullptr;
  out = present ? std::string_view(text, static_cast<std::size_t>(n)) : std::string_view();
  return rc;
}

// The phrase sizes and the phrase instances of the row, the instances by
// column and offset.
int read_hits(const Fts5ExtensionApi* api, Fts5Context* fts, std::vector<int>& phrase_sizes, std::vector<Hit>& hits) {
  int rc = SQLITE_OK;
  const int phrases = api->xPhraseCount(fts);
  phrase_sizes.assign(static_cast<std::size_t>(std::max(phrases, 0)), 0);
  for (int i = 0; i < phrases; ++i) phrase_sizes[static_cast<std::size_t>(i)] = api->xPhraseSize(fts, i);
  int count = 0;
  rc = api->xInstCount(fts, &count);
  for (int i = 0; rc == SQLITE_OK && i < count; ++i) {
    Hit h{};
    rc = api->xInst(fts, i, &h.phrase, &h.column, &h.offset);
    hits.push_back(h);
  }
  // The engine lists the hits by column and offset; a list out of that order
  // (a damaged index) is put in it, so the scans below stay linear.
  const auto by_position = [](const Hit& a, const Hit& b) {
    return a.column != b.column ? a.column < b.column : a.offset < b.offset;
  };
  if (!std::is_sorted(hits.begin(), hits.end(), by_position))
    std::stable_sort(hits.begin(), hits.end(), by_position);
  return rc;
}

// A window starts at most a phrase's length after a hit and spans `window`
// tokens, so no token after the last hit's end plus one window is looked at.
std::size_t needed_tokens(const std::vector<Hit>& hits, const std::vector<int>& phrase_sizes, int window, int col) {
  std::int64_t last = 0;
  for (const Hit& h : hits)
    if (h.column == col)
      last = std::max<std::int64_t>(last, std::int64_t{h.offset} + phrase_sizes[static_cast<std::size_t>(h.phrase)]);
  return static_cast<std::size_t>(last + std::max(window, 0) + 1);
}

// The best-scored window so far, and which column's tokens the list holds.
struct BestWindow {
  int score = 0;
  int column = 0;
  int start = 0;
  int column_tokens = 0;
  int tokenized_column = -1;

  void offer(int s, int col, int at, int doc_tokens) {
    if (s <= score) return;
    score = s;
    column = col;
    start = at;
    column_tokens = doc_tokens;
  }
};

// Scores the windows at each hit, and at the sentence start before it, of
// every column asked for; `tokens` is left holding the last column read.
int choose_window(const Fts5ExtensionApi* api, Fts5Context* fts, Tokenizer kind, const std::vector<Hit>& hits,
                  const std::vector<int>& phrase_sizes, int window, int wanted_column, TokenList& tokens,
                  BestWindow& best) {
  int rc = SQLITE_OK;
  const int columns = api->xColumnCount(fts);
  for (int col = 0; rc == SQLITE_OK && col < columns; ++col) {
    if (wanted_column >= 0 && wanted_column != col) continue;
    std::string_view text;
    bool present = false;
    rc = fts_column_text(api, fts, col, text, present);
    if (rc != SQLITE_OK) break;
    rc = split_tokens(api, fts, kind, text, needed_tokens(hits, phrase_sizes, window, col), tokens);
    if (rc != SQLITE_OK) break;
    best.tokenized_column = col;
    int doc_tokens = 0;
    rc = api->xColumnSize(fts, col, &doc_tokens);
    if (rc != SQLITE_OK) break;
    // Both the windows at the hits and those at their sentence starts move
    // only forward, so each is scored by one pass over the column's hits.
    WindowScorer at_hit(hits, phrase_sizes, window, col);
    WindowScorer at_sentence(hits, phrase_sizes, window, col);
    SentenceStarts sentences(text, tokens);
    for (const Hit& h : hits) {
      if (h.column != col) continue;
      if (h.offset > doc_tokens) {
        rc = SQLITE_CORRUPT_VTAB;
        break;
      }
      int adjusted = 0;
      int s = at_hit.score(h.offset, doc_tokens, &adjusted);
      best.offer(s, col, adjusted, doc_tokens);
      if (tokens.size() > 0 && doc_tokens > window) {
        const int sentence = sentences.at_or_before(h.offset);
        if (sentence < h.offset) {
          s = at_sentence.score(sentence, doc_tokens, nullptr) + (sentence == 0 ? 120 : 100);
          best.offer(s, col, sentence, doc_tokens);
        }
      }
    }
  }
  return rc;
}

// The marks and ellipses around the text of the chosen window.
struct SnippetMarks {
  std::string open;
  std::string close;
  std::string ellipsis;
};

// The window's text with its hits marked, an ellipsis before and after it
// where the column goes on.
std::string window_text(std::string_view text, const TokenList& tokens, const std::vector<Hit>& hits,
                        const std::vector<int>& phrase_sizes, const BestWindow& best, int window,
                        const SnippetMarks& marks) {
  HitRanges ranges{hits, phrase_sizes, best.column};
  ranges.advance();
  const int range_start = best.start;
  const int range_end = best.start + window - 1;
  std::string out;
  if (best.start > 0) out += marks.ellipsis;
  while (ranges.start >= 0 && ranges.start < range_start) ranges.advance();

  int copied = 0;  // byte offset of the text not yet copied
  // A copied piece ends at a NUL, as the engine's text formatting ends it.
  auto copy_to = [&](int to) {
    if (to <= copied) return;
    std::string_view piece = text.substr(static_cast<std::size_t>(copied), static_cast<std::size_t>(to - copied));
    out.append(piece.substr(0, piece.find('\0')));
  };
  for (int pos = range_end > 0 ? range_start : 0; pos < tokens.size(); ++pos) {
    const Token t{tokens.start(pos), tokens.end(pos)};
    if (range_end > 0) {
      if (pos < range_start) continue;
      if (pos > range_end) break;
      if (range_start != 0 && pos == range_start) copied = t.start;
    }
    if (pos == ranges.start) {
      copy_to(t.start);
      out += marks.open;
      copied = t.start;
    }
    if (pos == ranges.end) {
      copy_to(t.end);
      out += marks.close;
      copied = t.end;
      ranges.advance();
    }
    if (range_end > 0 && pos == range_end) {
      copy_to(t.end);
      copied = t.end;
      if (pos >= ranges.start && pos < ranges.end) out += marks.close;
    }
  }
  if (range_end >= best.column_tokens - 1) {
    copy_to(static_cast<int>(text.size()));
  } else {
    out += marks.ellipsis;
  }
  return out;
}

void snippet_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                      sqlite3_value** argv) {
  if (argc != 5) {
    sqlite3_result_error(ctx, "a snippet takes five arguments", -1);
    return;
  }
  const Tokenizer kind = *static_cast<const Tokenizer*>(api->xUserData(fts));
  const int wanted_column = sqlite3_value_int(argv[0]);
  const SnippetMarks marks{value_text(argv[1]), value_text(argv[2]), value_text(argv[3])};
  const int window = sqlite3_value_int(argv[4]);

  std::vector<int> phrase_sizes;
  std::vector<Hit> hits;
  int rc = read_hits(api, fts, phrase_sizes, hits);
  TokenList tokens;
  BestWindow best;
  best.column = wanted_column >= 0 ? wanted_column : 0;
  if (rc == SQLITE_OK) rc = choose_window(api, fts, kind, hits, phrase_sizes, window, wanted_column, tokens, best);

  std::string_view text;
  bool present = false;
  if (rc == SQLITE_OK) rc = fts_column_text(api, fts, best.column, text, present);
  if (rc == SQLITE_OK && best.column_tokens == 0) rc = api->xColumnSize(fts, best.column, &best.column_tokens);
  if (rc == SQLITE_OK && present && best.tokenized_column != best.column) {
    rc = split_tokens(api, fts, kind, text, needed_tokens(hits, phrase_sizes, window, best.column), tokens);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  if (!present) {
    sqlite3_result_null(ctx);
    return;
  }
  const std::string out = window_text(text, tokens, hits, phrase_sizes, best, window, marks);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

const Tokenizer kWords = Tokenizer::words;
const Tokenizer kTrigrams = Tokenizer::trigrams;

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

void register_snippet_functions(sqlite3* db) {
  fts5_api* api = fts5_of(db);
  if (api == nullptr) throw DbError("full-text module unavailable", SQLITE_ERROR);
  auto* fn = &snippet_function;
  int rc = api->xCreateFunction(api, "quillora_word_snippet", const_cast<Tokenizer*>(&kWords), fn, nullptr);
  if (rc == SQLITE_OK)
    rc = api->xCreateFunction(api, "quillora_trigram_snippet", const_cast<Tokenizer*>(&kTrigrams), fn, nullptr);
  if (rc != SQLITE_OK) throw DbError(sqlite3_errstr(rc), rc);
}

}  // namespace quillora::db
