#include "core/error_text.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "core/json.h"
#include "support/temp_dir.h"

namespace error_text = quillora::error_text;

TEST(ErrorText, SystemErrorsCarryTheirCode) {
  EXPECT_EQ(error_text::io_errno(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(error_text::io(std::make_error_code(std::errc::permission_denied)),
            "Permission denied (os error 13)");
  quillora::testing::TempDir dir;
  try {
    (void)std::filesystem::file_size(dir / "missing");
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(error_text::io(e), "No such file or directory (os error 2)");
  }
}

TEST(ErrorText, SqliteErrorsUseTheEnginesMessage) {
  quillora::testing::TempDir dir;
  SQLite::Database db((dir / "t.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE tags(name TEXT UNIQUE)");
  db.exec("INSERT INTO tags VALUES('a')");
  try {
    db.exec("INSERT INTO tags VALUES('a')");
    FAIL();
  } catch (const SQLite::Exception& e) {
    EXPECT_EQ(error_text::sqlite(e), "UNIQUE constraint failed: tags.name");
  }
  EXPECT_EQ(error_text::sqlite(SQLITE_BUSY, ""), "database is locked");
  EXPECT_EQ(error_text::sqlite(SQLITE_BUSY, "custom"), "custom");
}

TEST(ErrorText, JsonErrorsKeepTheReadersText) {
  try {
    quillora::json::parse_strict("[1,]");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(error_text::json(e), "trailing comma at line 1 column 4");
  }
}
