// PDF text through poppler: the text of every page in reading order, one
// block per page, escaped like all document text. Pictures are not taken.
// Refuses (quillora::Error, Chinese reason) a file poppler cannot open and an
// encrypted file that needs a password.
#pragma once

#include <string_view>

#include "document_converter/office.h"

namespace quillora::document_converter {

void convert_pdf(std::string_view bytes, Output& out);

}  // namespace quillora::document_converter
