// The canonical note path: the only form in which a note path is stored in
// notes.file_path and compared in SQL.
//
// Every "\" becomes "/", a leading "//?/UNC/" becomes "//" and a leading
// "//?/" is dropped (byte comparisons, case-sensitive). Drive letters, letter
// case, "." and ".." and trailing separators stay as given. Pure; never fails.
#pragma once

#include <string>
#include <string_view>

namespace quillora::db {

std::string normalize_note_path(std::string_view path);

}  // namespace quillora::db
