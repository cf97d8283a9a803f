/*
 * Hands both arguments to run and exits with its result.
 */
#include "document_converter/converter.h"

int main(int argc, char** argv) { return quillora::document_converter::run(argc, argv); }
