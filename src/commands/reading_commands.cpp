/*
 * Serves note previews and image bytes for display. Both handlers first pass the note path through
 * the policy check and then read with size limits. An image source is either decoded from an
 * inline data URL or turned into a list of candidate paths, of which the first regular file inside
 * the library is read. Failures are thrown as Error, with fixed texts or the text of the errno.
 */
#include "commands/reading_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "access/path_policy.h"
#include "commands/file_commands_frame.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/error_text.h"
#include "core/text.h"
#include "bridge/command_args.h"
#include "platform/fd.h"

namespace quillora::commands {

namespace fs = std::filesystem;
using bridge::CommandContext;
using bridge::CommandEntry;
using bridge::CommandMode;

namespace {

constexpr std::string_view kInlineTooLarge = "内嵌图片过大，请通过附件打开原图";
constexpr std::string_view kBadImageData = "图片数据无效";
constexpr std::string_view kUnsupportedEncoding = "图片编码不受支持";
constexpr std::string_view kImageMissing = "图片文件尚未下载或链接已失效；请完成附件同步后重试";
constexpr std::string_view kImageTooLarge = "图片过大，请通过附件打开原图";
constexpr std::string_view kDataImagePrefix = "data:image/";

[[noreturn]] void fail(std::string_view text) { throw Error(std::string(text)); }
[[noreturn]] void fail_errno(int err) { throw Error(error_text::io_errno(err)); }

// Reads up to `limit` bytes (all of it when limit is npos).
std::string read_up_to(int fd, std::size_t limit, std::size_t reserve) {
  std::string out;
  // The reserve only avoids regrowth; the limit alone decides how much is read.
  out.reserve(reserve);
  char buf[64 * 1024];
  while (out.size() < limit) {
    // Never asks for more than is left: with a limit of 8192 the first read wants 8192 bytes, not
    // the full 64 KiB buffer.
    const std::size_t want = std::min(sizeof buf, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing and is simply repeated.
      if (errno == EINTR) continue;
      fail_errno(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which callers use as the
// test for a digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Json read_note_preview(CommandContext& ctx, const Json& args) {
  const auto file = bridge::required_arg<std::string>(ctx, args, "filePath");
  const auto policy = file_frame::policy_of(ctx);
  return read_preview_text(file_frame::require_markdown_note_path(*policy, file));
}

Json read_note_image_display(CommandContext& ctx, const Json& args) {
  const auto note_arg = bridge::required_arg<std::string>(ctx, args, "notePath");
  const auto source = bridge::required_arg<std::string>(ctx, args, "source");
  const auto policy = file_frame::policy_of(ctx);
  const fs::path note = file_frame::require_markdown_note_path(*policy, note_arg);
  std::string bytes;
  // The note path has been checked by now even for an inline image, which does not need the note
  // itself.
  if (source.starts_with(kDataImagePrefix)) {
    bytes = decode_inline_image(source);
  } else {
    const auto chosen = first_image_file_in_library(image_source_candidates(note, source), *policy);
    if (!chosen) fail(kImageMissing);
    bytes = read_image_file_capped(*chosen);
  }
  return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

}  // namespace

std::string read_preview_text(const fs::path& note) {
  const platform::Fd in = platform::open_path(note, O_RDONLY);
  if (!in) fail_errno(errno);
  // The cut may fall inside a character: 8192 bytes of three-byte characters hold 2730 whole ones
  // and two bytes over. The lossy conversion keeps such a tail from failing the preview.
  return text::lossy_utf8(read_up_to(in.get(), kPreviewBytes, kPreviewBytes));
}

std::string decode_inline_image(std::string_view source) {
  // Measures the encoded text before decoding. Base64 turns four characters into three bytes, so
  // 32 MiB of text gives at most about 24 MiB of image.
  if (source.size() > kMaxImageBytes) fail(kInlineTooLarge);
  const std::size_t comma = source.find(',');
  if (comma == std::string_view::npos) fail(kBadImageData);
  // In "data:image/png;base64,AAAA" the comma is at 21 and the seven characters from 14 are
  // ";base64". Testing comma < 7 first keeps the unsigned subtraction from wrapping.
  if (comma < 7 || source.substr(comma - 7, 7) != ";base64") fail(kUnsupportedEncoding);
  auto decoded = base64::decode(source.substr(comma + 1));
  if (!decoded) fail(kBadImageData);
  return std::move(*decoded);
}

// Lists paths to try, the literal spelling before the percent-decoded one. For
// "old\assets\a%20b.png" these are old/assets/a%20b.png and assets/a%20b.png beside the note, then
// the same two with a space. Nothing is checked on disk here.
std::vector<fs::path> image_source_candidates(const fs::path& note, std::string_view source) {
  const fs::path base = note.has_parent_path() ? note.parent_path() : note;
  std::string normalised(source);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  std::string decoded;
  for (std::size_t i = 0; i < normalised.size(); ++i) {
    // Decodes only a percent sign followed by two hex digits, so "100%" and "%zz" stay as written.
    if (normalised[i] == '%' && i + 2 < normalised.size() && hex_value(normalised[i + 1]) >= 0 &&
        hex_value(normalised[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(normalised[i + 1]) * 16 + hex_value(normalised[i + 2]));
      i += 2;
    } else {
      decoded += normalised[i];
    }
  }
  // Escapes such as "%FF" do not form valid UTF-8; the literal spelling is then used twice, which
  // only repeats a lookup.
  if (!text::is_valid_utf8(decoded)) decoded = normalised;
  std::vector<fs::path> out;
  for (const std::string* s : {&normalised, &decoded}) {
    // An absolute source replaces base when joined, so a candidate may lie outside the library.
    // The caller must pass the list through first_image_file_in_library.
    out.push_back(base / *s);
    if (const std::size_t at = s->find("/assets/"); at != std::string::npos)
      out.push_back(base / "assets" / s->substr(at + 8));
  }
  return out;
}

std::optional<fs::path> first_image_file_in_library(const std::vector<fs::path>& candidates,
                                                    const path_policy::PathPolicy& policy) {
  for (const fs::path& candidate : candidates) {
    try {
      // When the policy refuses a candidate with an Error, only that candidate is skipped and the
      // next is tried. The order of the list therefore decides which file wins.
      const fs::path canonical = policy.ensure_in_root(candidate);
      struct stat st {};
      if (::stat(canonical.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return canonical;
    } catch (const Error&) {
    }
  }
  return std::nullopt;
}

std::string read_image_file_capped(const fs::path& path) {
  const platform::Fd in = platform::open_path(path, O_RDONLY);
  if (!in) fail_errno(errno);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the size belongs to the very file that is
  // read below.
  if (::fstat(in.get(), &st) != 0) fail_errno(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxImageBytes) fail(kImageTooLarge);
  // Read at most one byte past the cap, in case the file grew meanwhile.
  std::string bytes = read_up_to(in.get(), kMaxImageBytes + 1, static_cast<std::size_t>(st.st_size));
  if (bytes.size() > kMaxImageBytes) fail(kImageTooLarge);
  return bytes;
}

std::vector<CommandEntry> reading_commands() {
  return {{"read_note_preview", CommandMode::Async, read_note_preview},
          {"read_note_image_display", CommandMode::Async, read_note_image_display}};
}

}  // namespace quillora::commands
