/*
 * Turns failures of the dynamic loader into exceptions that name the library, so callers need not
 * check for null.
 */
#include "core/loaded_library.h"

#include <dlfcn.h>

#include "core/error.h"

namespace quillora::loaded_library {

void* open(const char* library) {
  // RTLD_NOW resolves undefined functions here, so an unmet dependency throws now rather than
  // ending the process at a later call.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw Error(std::string("cannot load ") + library + ": " + (why != nullptr ? why : "unknown error"));
  }
  return handle;
}

void* symbol(void* handle, const char* library, const char* name) {
  void* found = ::dlsym(handle, name);
  if (found == nullptr) throw Error(std::string(library) + " lacks " + name);
  return found;
}

}  // namespace quillora::loaded_library
