// ScopedEnv: sets or unsets environment variables for the life of the object
// and restores the previous values afterwards. Tests only (not thread-safe).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillora::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // nullopt unsets the variable.
  ScopedEnv& set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quillora::testing
