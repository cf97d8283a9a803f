// Bytes set aside out of memory: each text goes at the end of one unnamed
// temporary file (made at the first put) and is read back by the span its
// put gave, in any order. Writes are buffered and flushed before a read.
// The file goes when the object does. Errors come back as the system's text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillora {

class SpillFile {
 public:
  struct Span {
    std::uint64_t offset = 0;
    std::size_t size = 0;
  };

  std::expected<Span, std::string> put(std::string_view bytes);
  std::expected<std::string, std::string> get(Span span) const;

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file_;
  std::uint64_t end_ = 0;
  mutable bool unflushed_ = false;
};

}  // namespace quillora
