// Texts a round holds for later, kept out of memory: each goes into one
// unnamed temporary file (made at the first text) and is read back by the
// span its writing gave. The file goes when the object does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillora::sync::outlook_notes {

class SpillFile {
 public:
  struct Span {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  // The text's span, or the error text of the failed write.
  std::expected<Span, std::string> put(std::string_view text);
  std::expected<std::string, std::string> get(Span span) const;

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  std::uint64_t end_ = 0;
};

}  // namespace quillora::sync::outlook_notes
