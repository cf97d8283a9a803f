// Shared libraries opened when first needed rather than at start.
//
// A library linked into the program is mapped and relocated before main()
// for every run, whether the run calls it or not; on a short command-line
// run that costs more than the work. The few large libraries only some runs
// need are opened through these two calls instead and stay open until exit.
#pragma once

#include <string>

namespace quillora::loaded_library {

// Opens the library; throws quillora::Error naming it when it cannot.
void* open(const char* library);
// The function named in an open library; throws quillora::Error when missing.
void* symbol(void* handle, const char* library, const char* name);

template <typename F>
void bind(void* handle, const char* library, F& slot, const char* name) {
  slot = reinterpret_cast<F>(symbol(handle, library, name));
}

}  // namespace quillora::loaded_library
