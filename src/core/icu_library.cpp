#include "core/icu_library.h"

#include <unicode/uvernum.h>

#include "core/loaded_library.h"

// ICU's headers rename every function after the library's version
// (u_charType is u_charType_72); the names looked up are those.
#define QUILLORA_ICU_TEXT(x) #x
#define QUILLORA_ICU_NAME(x) QUILLORA_ICU_TEXT(x)

namespace quillora::icu_library {

namespace {

constexpr const char* kLibrary = "libicuuc.so." QUILLORA_ICU_NAME(U_ICU_VERSION_MAJOR_NUM);

Api load() {
  void* handle = loaded_library::open(kLibrary);
  const auto bind = [handle](auto& slot, const char* name) { loaded_library::bind(handle, kLibrary, slot, name); };
  Api api{};
  bind(api.has_binary_property, QUILLORA_ICU_NAME(u_hasBinaryProperty));
  bind(api.char_type, QUILLORA_ICU_NAME(u_charType));
  bind(api.casemap_open, QUILLORA_ICU_NAME(ucasemap_open));
  bind(api.casemap_close, QUILLORA_ICU_NAME(ucasemap_close));
  bind(api.casemap_to_lower, QUILLORA_ICU_NAME(ucasemap_utf8ToLower));
  bind(api.casemap_to_upper, QUILLORA_ICU_NAME(ucasemap_utf8ToUpper));
  bind(api.idna_open, QUILLORA_ICU_NAME(uidna_openUTS46));
  bind(api.idna_name_to_ascii, QUILLORA_ICU_NAME(uidna_nameToASCII_UTF8));
  return api;
}

}  // namespace

const Api& icu() {
  // Thread-safe once; a load that throws is tried again on the next call.
  static const Api api = load();
  return api;
}

}  // namespace quillora::icu_library
