// The notes' snippet functions against the engine's snippet(): for every
// matching row of a varied library and every argument set, the text must be
// byte for byte the same.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/db_fixture.h"

namespace quillora::db {
namespace {

using testing::DbFixture;

// Documents that exercise the window choice: sentence starts after '.' and
// ':', hits near both ends, adjacent and overlapping phrase hits, text
// shorter than the window, leading and trailing separators, and (for the
// tokenizer path) accented, CJK and emoji text.
std::vector<std::string> library_texts() {
  std::vector<std::string> texts = {
      "money",
      "",
      "  money.  ",
      "...money money money",
      "Money: the root. Of all money talk: money!",
      "alpha beta. gamma delta.\tmoney\r\nepsilon: zeta money eta",
      "prefix_money $money money-market (money) [money] {money} money's",
      "café money naïve résumé money",
      "明月 money 山 光 money 明月光",
      "emoji 😀 money 😀 money",
      "Kelvin \u212A money İstanbul money ΣΑΣ",
      "a.b.c money:d money . e",
      // bytes that are no valid UTF-8, and a NUL
      "money \xff\xfe money \xc3 money \x80\x80 mo \xe6\x98 money",
      std::string("money\0 money tail. money", 25),
  };
  const std::vector<std::string> words = {"money", "market", "bank", "loan", "the", "of", "and",
                                          "mortgage", "rate", "Money", "MONEY", "fund", "x"};
  const std::vector<std::string> gaps = {" ", " ", " ", ". ", ": ", ", ", "\n", "\n\n", ".", " - ",
                                         "\t", " (", ") ", "'", "_", "  ", ".\r", ":\r\n"};
  std::mt19937 rng(7);
  for (int doc = 0; doc < 300; ++doc) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 160);
    for (int i = 0; i < n; ++i) {
      t += words[rng() % words.size()];
      t += gaps[rng() % gaps.size()];
    }
    if (doc % 7 == 0) t += " über straße 明月 money";
    texts.push_back(t);
  }
  // Long notes with thousands of hits: one without any sentence start after
  // its first word, one of long whitespace runs, and one whose sentences
  // start after every few words.
  std::string flat, spaced, sentences;
  for (int i = 0; i < 4000; ++i) {
    flat += words[rng() % 4] + " ";
    spaced += words[rng() % 4] + (i % 3 == 0 ? ".      \n\t  " : "   ");
    sentences += words[rng() % words.size()] + gaps[rng() % gaps.size()];
  }
  texts.push_back(flat);
  texts.push_back(spaced);
  texts.push_back(sentences + " straße 明月");
  return texts;
}

class SnippetTest : public DbFixture {
 protected:
  void SetUp() override {
    int i = 0;
    for (const auto& text : library_texts()) {
      const std::string n = std::to_string(i++);
      add_note("id-" + n, i % 5 == 0 ? "money note " + n : "note " + n, text, "/n/" + n + ".md");
    }
  }

  // Rows compared; fails on the first difference.
  int compare(const std::string& table, const std::string& ours, const std::string& match,
              const std::string& args) {
    SQLite::Statement stmt(conn().sqlite(), "SELECT rowid, snippet(" + table + ", " + args + "), " + ours +
                                                "(" + table + ", " + args + ") FROM " + table +
                                                " WHERE " + table + " MATCH ?1");
    stmt.bind(1, match);
    int rows = 0;
    while (stmt.executeStep()) {
      ++rows;
      EXPECT_EQ(stmt.getColumn(1).getType(), stmt.getColumn(2).getType());
      EXPECT_EQ(stmt.getColumn(1).getString(), stmt.getColumn(2).getString())
          << table << " MATCH " << match << " args " << args << " rowid " << stmt.getColumn(0).getInt64();
      if (::testing::Test::HasFailure()) return rows;
    }
    return rows;
  }
};

const std::vector<std::string> kArgSets = {
    "1, '<mark>', '</mark>', '...', 32",
    "1, '[', ']', '…', 5",
    "1, '', '', '', 1",
    "-1, '<b>', '</b>', '~', 10",
    "0, '<', '>', '.', 64",
};

TEST_F(SnippetTest, WordSnippetsMatchTheEngine) {
  const std::vector<std::string> queries = {
      "money", "\"money market\"", "money OR bank", "mon*", "money AND loan", "\"the money\" OR rate",
      "NEAR(money fund, 3)", "明月", "café", "x", "of"};
  int rows = 0;
  for (const auto& q : queries)
    for (const auto& args : kArgSets) rows += compare("notes_fts", "quillora_word_snippet", q, args);
  EXPECT_GT(rows, 1000);
}

TEST_F(SnippetTest, TrigramSnippetsMatchTheEngine) {
  const std::vector<std::string> queries = {"\"money\"", "\"oney ma\"", "\"明月光\"", "\"ban\" OR \"ate\"",
                                            "\"😀 mo\"", "\"é m\"", "\"ey.\"", "\"ey \"", "\"tail\""};
  int rows = 0;
  for (const auto& q : queries)
    for (const auto& args : kArgSets) rows += compare("notes_trigram", "quillora_trigram_snippet", q, args);
  EXPECT_GT(rows, 500);
}

}  // namespace
}  // namespace quillora::db
