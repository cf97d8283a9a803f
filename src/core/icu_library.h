// ICU's common library, loaded on first use.
//
// Most command-line runs meet only ASCII text, which core/text.h handles
// itself; linking ICU would map it and its 30 MB data library and relocate
// them before main() on every run. The calls below are bound once, on the
// first call of icu(); a missing library throws quillora::Error.
#pragma once

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

namespace quillora::icu_library {

struct Api {
  decltype(&::u_hasBinaryProperty) has_binary_property;
  decltype(&::u_charType) char_type;
  decltype(&::ucasemap_open) casemap_open;
  decltype(&::ucasemap_close) casemap_close;
  decltype(&::ucasemap_utf8ToLower) casemap_to_lower;
  decltype(&::ucasemap_utf8ToUpper) casemap_to_upper;
  decltype(&::uidna_openUTS46) idna_open;
  decltype(&::uidna_nameToASCII_UTF8) idna_name_to_ascii;
};

const Api& icu();

}  // namespace quillora::icu_library
