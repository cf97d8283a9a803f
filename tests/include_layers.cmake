# Checks that includes between the folders of src/ point down the layers:
#
#   core <- platform <- document_converter <- db <- library <- access <- mindmap
#        <- lock <- cloud_office <- clip <- sync <- index <- ai <- wechat <- handover
#        <- local_api <- cli <- bridge <- export <- commands <- shell <- gtk
#
# A folder may include its own folder and the folders to its left, nothing
# else: no two folders are peers. Both "…" and <…>
# includes that name one of our folders are read. Every file under src/ is
# read each run, so new files and folders are checked as they appear; a file
# that includes a folder with no place in the order fails until it gets one.
#
#   cmake -DSOURCE_DIR=<tree holding src/> -P include_layers.cmake

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "include_layers.cmake: SOURCE_DIR is not set")
endif()
get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)

# Lowest first; a ","-joined entry would be a group of peers.
set(layers core platform document_converter db library access mindmap lock cloud_office clip sync index ai
    wechat handover local_api cli bridge export commands shell gtk)

set(known "")
set(below "")
foreach(entry ${layers})
  string(REPLACE "," ";" group "${entry}")
  foreach(folder ${group})
    set(allowed_${folder} ${below} ${group})
  endforeach()
  list(APPEND below ${group})
  list(APPEND known ${group})
endforeach()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/src/*)
list(FILTER files INCLUDE REGEX "\\.(h|hpp|c|cc|cpp|inc)$")
list(SORT files)

set(violations "")
set(checked 0)
foreach(file ${files})
  string(REGEX MATCH "^src/([^/]+)/" _ ${file})
  set(layer ${CMAKE_MATCH_1})
  if(NOT layer OR NOT DEFINED allowed_${layer})
    continue()  # a folder no rule speaks for (apps' helpers, generated code)
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${lines})
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">]")
      continue()
    endif()
    set(target ${CMAKE_MATCH_1})
    if(target MATCHES "^\\.\\./")
      string(APPEND violations "  ${file} includes \"${target}\": name headers from src/, not by a relative path\n")
      continue()
    endif()
    if(NOT target MATCHES "^([^/]+)/")
      continue()  # a header beside the file or from a library
    endif()
    set(folder ${CMAKE_MATCH_1})
    if(NOT IS_DIRECTORY ${SOURCE_DIR}/src/${folder})
      continue()  # not one of ours (a system or third-party path)
    endif()
    list(FIND known ${folder} known_at)
    list(FIND allowed_${layer} ${folder} allowed_at)
    if(known_at EQUAL -1)
      string(APPEND violations
        "  ${file} includes \"${target}\": src/${folder} has no place in the layers yet\n")
    elseif(known_at GREATER -1 AND allowed_at EQUAL -1)
      string(APPEND violations
        "  ${file} includes \"${target}\": src/${layer} may not include src/${folder}\n")
    endif()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "include_layers.cmake: no sources found under ${SOURCE_DIR}/src")
endif()
if(violations)
  message(FATAL_ERROR "Includes that point up the layers:\n${violations}")
endif()
message(STATUS "include layers: ${checked} files checked")
