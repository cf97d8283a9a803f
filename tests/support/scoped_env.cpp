/*
 * Logs each earlier value and replays the log backwards, so a variable set twice ends with its
 * first saved value.
 */
#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>

namespace quillora::testing {

ScopedEnv& ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
  const char* old = std::getenv(name.c_str());
  // Copied before the change, since setenv may invalidate getenv's pointer.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
  // The C library keeps its own time zone state, which tzset refreshes.
  if (name == "TZ") tzset();
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
    if (it->first == "TZ") tzset();
  }
}

}  // namespace quillora::testing
