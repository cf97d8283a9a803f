# Checks that only src/platform/ opens, flushes, renames and holds file
# descriptors: no other file of src/ calls open, openat, creat, close, dup,
# fsync, fdatasync, syncfs, rename, renameat, renameat2, write or pwrite of
# the system itself (the "::name(" form the code uses for system calls), nor
# renames through std::filesystem.
# Those go through platform/fd.h (Fd, open_path, open_at, open_folder) and
# platform/durable_file.h (write_all, flush, flush_folder, rename_entry*,
# publish_file).
#
#   cmake -DSOURCE_DIR=<tree holding src/> -P platform_calls.cmake

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "platform_calls.cmake: SOURCE_DIR is not set")
endif()
get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)

set(calls open openat creat close dup dup2 dup3 fsync fdatasync syncfs rename renameat renameat2 write pwrite)
list(JOIN calls "|" alternatives)
# Not preceded by a name or a scope: "::open(" but not "db::open(".
set(pattern "(^|[^A-Za-z0-9_:])::(${alternatives})[ \t]*\\(")
# std::filesystem's rename, however the namespace is spelled.
set(fs_pattern "(^|[^A-Za-z0-9_])(fs|filesystem)::(rename)[ \t]*\\(")

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*)
list(FILTER files INCLUDE REGEX "\\.(h|hpp|c|cc|cpp|inc)$")
list(FILTER files EXCLUDE REGEX "^src/platform/")
list(SORT files)

set(violations "")
set(checked 0)
foreach(file ${files})
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "::(${alternatives})[ \t]*\\(")
  foreach(line ${lines})
    string(REGEX REPLACE "//.*$" "" code "${line}")
    if(code MATCHES "${pattern}")
      string(STRIP "${line}" shown)
      string(APPEND violations "  ${file}: ::${CMAKE_MATCH_2}(): ${shown}\n")
    elseif(code MATCHES "${fs_pattern}")
      string(STRIP "${line}" shown)
      string(APPEND violations "  ${file}: ${CMAKE_MATCH_2}::rename(): ${shown}\n")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "platform_calls.cmake: no sources found under ${SOURCE_DIR}/src")
endif()
if(violations)
  message(FATAL_ERROR "System calls on descriptors outside src/platform/:\n${violations}")
endif()
message(STATUS "platform calls: ${checked} files checked")
