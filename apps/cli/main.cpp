/*
 * Hands both arguments to console_main and exits with its result.
 */
#include "cli/console_entry.h"

int main(int argc, char** argv) { return quillora::cli::console_main(argc, argv); }
