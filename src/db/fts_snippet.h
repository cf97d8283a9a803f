// Snippet functions for the notes' full-text tables.
//
// quillora_word_snippet(table, col, open, close, ellipsis, tokens) and
// quillora_trigram_snippet(...) return exactly what the engine's snippet()
// returns for the same arguments on a table with the default word tokenizer
// or the trigram tokenizer: the same window choice (phrase hits scored, a
// sentence start preferred), the same highlight marks and the same ellipses.
// The cost differs: the column is split into tokens once, by a byte scan
// that follows the tokenizer's rules. Only runs of word characters with bytes
// above 0x7F, and trigram text that is not plain ASCII, go through the
// table's own tokenizer.
#pragma once

#include <sqlite3.h>

namespace quillora::db {

// Registers both functions on the connection; throws DbError when the
// full-text module is missing.
void register_snippet_functions(sqlite3* db);

}  // namespace quillora::db
