// quillora::Error: the one exception type for a failed operation.
//
// Its what() is the user-facing text the front end, the command line or the
// local API shows unchanged. Subsystems with richer errors (RepositoryError)
// derive from it so the command dispatcher can catch every failure in one place.
#pragma once

#include <stdexcept>
#include <string>

namespace quillora {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace quillora
