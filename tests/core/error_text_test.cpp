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

// The page's words for a missing object or a refused argument; the step
// before them stays, other texts are left alone.
TEST(ErrorText, PageTextNamesTheCaseInTheProgramsWords) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"No such file or directory (os error 2)", "文件或目录不存在"},
      {"无法解析路径 /n/a: b.md: No such file or directory (os error 2)", "无法解析路径 /n/a: b.md: 文件或目录不存在"},
      {"写入思维导图失败: Not a directory (os error 20) [io]", "写入思维导图失败: 文件或目录不存在 [io]"},
      {"读取文件失败: Invalid argument (os error 22)", "读取文件失败: 参数错误"},
      {"File name too long (os error 36)", "参数错误"},
      {"数据库操作失败: Query returned no rows [database]", "数据库操作失败: 记录不存在 [database]"},
      {"数据库操作失败: FOREIGN KEY constraint failed [database]", "数据库操作失败: 记录不存在 [database]"},
      {"回收记录不存在: Query returned no rows", "回收记录不存在"},
      {"Permission denied (os error 13)", std::nullopt},
      {"UNIQUE constraint failed: tags.name", std::nullopt},
      {"a note titled (os error 2)", std::nullopt},
      {"文件路径超出当前笔记目录", std::nullopt},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(error_text::page_text(raw), shown) << raw;
}
