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

}  // namespace quillora::error_text
