// Searching the active notes: a word full-text strategy, then either a
// substring full-text strategy (phrases of three characters or more) or,
// for shorter phrases, a strategy over the CJK character index; hits are
// merged, ranked best first and cut.
//
// Runs on a connection its caller has locked, reader or writer; a search
// outside a transaction reads in one read transaction of its own, so every
// statement sees one snapshot. Every query text is bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "db/connection.h"

namespace quillora::db {

struct NoteSearchHit {
  std::string id;
  std::string title;
  std::string file_path;
  std::string snippet;
  double score = 0;
};

void to_json(Json& j, const NoteSearchHit& v);

}  // namespace quillora::db

namespace quillora::db::queries {

inline constexpr std::size_t kSearchLimit = 80;
inline constexpr std::size_t kCjkCandidateLimit = 240;

// The longest query a search takes, in characters. Every character of a
// query is a term of the substring phrase, and each term reads that
// trigram's whole row list, so a long query costs about 0.15 ms a
// character at 20,000 notes: a pasted page would hold the connection for
// seconds.
inline constexpr std::size_t kSearchQueryMaxChars = 256;
inline constexpr std::string_view kSearchQueryTooLong = "搜索内容过长，最多 256 个字符";

// Refuses a query of more than kSearchQueryMaxChars characters with
// DbError(kSearchQueryTooLong); looks at no more of it than that.
void check_search_query(std::string_view query);

// The trigram index's terms, which a search for two ideographs reads. A
// search makes it on its connection; a reader's, which takes no writes,
// makes it when it opens.
inline constexpr std::string_view kTrigramTermsTable =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.quillora_trigram_terms USING fts5vocab(main, notes_trigram, row)";

// Where a phrase of two ideographs finds its candidates: the trigram index's
// terms that start with it and the notes it ends (unless they are many), or
// the character index alone; by default the trigrams once the library holds
// kCjkPairMinNotes notes. All give the same hits.
enum class CjkPairs { automatic, trigrams, characters };
// Below this many notes the character index's join reads few rows, and the
// trigram terms' fixed cost (their table, the full-text index's first read)
// is not paid back.
inline constexpr std::int64_t kCjkPairMinNotes = 2000;

// At most kSearchLimit hits over active notes, best first. A query refused
// by check_search_query and the CJK strategy's statement fail the search;
// the full-text strategies swallow their errors.
std::vector<NoteSearchHit> search_notes(Connection& conn, std::string_view query,
                                        CjkPairs pairs = CjkPairs::automatic);

}  // namespace quillora::db::queries
