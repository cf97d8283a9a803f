// Message texts for failures that come from below: the file system, SQLite and
// the JSON reader. One copy serves every subsystem so the texts agree.
//
// A system error reads as the system's message, a blank and "(os error N)",
// e.g. "No such file or directory (os error 2)". A SQLite error reads as the
// engine's message for the failure (e.g. "UNIQUE constraint failed: tags.name"),
// or the generic text of its result code when there is none. A JSON error
// reads as the reader's description with its position.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace SQLite {
class Exception;
}

namespace quillora::error_text {

// The database library's text for a query that had to return a row and did not.
inline constexpr std::string_view kQueryReturnedNoRows = "Query returned no rows";

std::string io_errno(int err);
std::string io(const std::error_code& ec);
// The text of a std::filesystem_error, std::system_error or any other exception.
std::string io(const std::exception& e);

std::string sqlite(const SQLite::Exception& e);
// From a result code and the connection's message (may be empty).
std::string sqlite(int result_code, std::string_view message);

std::string json(const std::exception& e);

// The page's form of a failure text. The system's and the engine's own words
// for a missing object or a refused argument ("No such file or directory (os
// error 2)", "Invalid argument (os error 22)", "Query returned no rows",
// "FOREIGN KEY constraint failed") become the program's texts kNotFound,
// kRecordNotFound and kInvalidArgument; the step described before them is
// kept, and a step that already says "不存在" keeps only its own words. Nothing
// when the text holds none of them.
inline constexpr std::string_view kNotFound = "文件或目录不存在";
inline constexpr std::string_view kRecordNotFound = "记录不存在";
inline constexpr std::string_view kInvalidArgument = "参数错误";
std::optional<std::string> page_text(std::string_view text);

}  // namespace quillora::error_text
