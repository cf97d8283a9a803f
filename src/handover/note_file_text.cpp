/*
 * Reads a note's bytes unchanged or refuses them, whereas a path is converted with loss, so its
 * text may not lead back to the file. A failed open or folder creation is thrown as Error.
 */
#include "handover/note_file_text.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "platform/durable_file.h"

namespace quillora::handover {

namespace fs = std::filesystem;

std::string read_note_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error(error_text::io_errno(errno));
  std::ostringstream buffer;
  // An empty file sets failbit on buffer, not on in, and gives an empty string.
  buffer << in.rdbuf();
  if (in.bad()) throw Error(error_text::io_errno(EIO));
  std::string text = buffer.str();
  if (!text::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

std::string path_text(const fs::path& path) { return text::lossy_utf8(path.native()); }

void ensure_folder(const fs::path& folder) {
  std::error_code ec;
  platform::durable_file::create_folders(folder, ec);
  if (ec) throw Error(error_text::io(ec));
}

}  // namespace quillora::handover
