// Bytes that never move once placed: chunks of their own, so views into them
// stay valid while the buffer (or whatever it was moved into) lives. For
// lists of many short texts (paths, keys) without an allocation per text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace quillora {

class StableText {
 public:
  // Room for n bytes.
  char* allocate(std::size_t n) {
    if (n > room_) {
      const std::size_t bytes = std::max(n, kChunkBytes);
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
      next_ = chunks_.back().get();
      room_ = bytes;
    }
    char* at = next_;
    next_ += n;
    room_ -= n;
    return at;
  }
  std::string_view add(std::string_view text) {
    char* at = allocate(text.size());
    std::copy(text.begin(), text.end(), at);
    return {at, text.size()};
  }

 private:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> chunks_;
  char* next_ = nullptr;
  std::size_t room_ = 0;
};

}  // namespace quillora
