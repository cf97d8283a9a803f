# Installing the programs, the desktop entry, the icon and the AppStream
# metainfo, and the Debian package made from the same rules.
#
# The programs look for each other beside themselves (through /proc/self/exe,
# so links are followed): the desktop program finds cli/quillora,
# document-converter/x86_64/QuilloraDocumentConverter and
# share-target/QuilloraShareTarget in its own folder, and the command line
# finds Quillora in the folder above its own. That folder is
# <libexecdir>/quillora; <bindir> holds relative links to the two programs a
# person starts.
include(GNUInstallDirs)

# The day PROJECT_VERSION was set: the release the metainfo describes.
set(QUILLORA_RELEASE_DATE "2026-12-18")

set(QUILLORA_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quillora)
set(QUILLORA_APP_ID com.quillora.desktop)
set(QUILLORA_ICON_SIZES 16 24 32 48 64 128 256 512)
set(QUILLORA_ICON_SVG ${CMAKE_SOURCE_DIR}/data/icons/${QUILLORA_APP_ID}.svg)

# The PNG icons, drawn from the one SVG source.
find_program(QUILLORA_RSVG_CONVERT rsvg-convert REQUIRED)
set(QUILLORA_ICON_DIR ${CMAKE_BINARY_DIR}/generated/icons)
set(QUILLORA_ICON_PNGS "")
foreach(size ${QUILLORA_ICON_SIZES})
  set(png ${QUILLORA_ICON_DIR}/${size}/${QUILLORA_APP_ID}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLORA_ICON_DIR}/${size}
    COMMAND ${QUILLORA_RSVG_CONVERT} --width ${size} --height ${size} --format png --output ${png} ${QUILLORA_ICON_SVG}
    DEPENDS ${QUILLORA_ICON_SVG}
    COMMENT "Drawing the ${size}px icon" VERBATIM)
  list(APPEND QUILLORA_ICON_PNGS ${png})
endforeach()
add_custom_target(quillora_icons ALL DEPENDS ${QUILLORA_ICON_PNGS})

configure_file(${CMAKE_SOURCE_DIR}/data/${QUILLORA_APP_ID}.metainfo.xml.in
  ${CMAKE_BINARY_DIR}/generated/${QUILLORA_APP_ID}.metainfo.xml @ONLY)

foreach(target Quillora quillora QuilloraDocumentConverter QuilloraShareTarget)
  if(NOT TARGET ${target})
    message(STATUS "Install rules leave out ${target}: it is not built here")
  endif()
endforeach()
if(TARGET Quillora)
  install(TARGETS Quillora RUNTIME DESTINATION ${QUILLORA_PROGRAM_DIR})
endif()
if(TARGET quillora)
  install(TARGETS quillora RUNTIME DESTINATION ${QUILLORA_PROGRAM_DIR}/cli)
endif()
if(TARGET QuilloraDocumentConverter)
  install(TARGETS QuilloraDocumentConverter RUNTIME DESTINATION ${QUILLORA_PROGRAM_DIR}/document-converter/x86_64)
endif()
if(TARGET QuilloraShareTarget)
  install(TARGETS QuilloraShareTarget RUNTIME DESTINATION ${QUILLORA_PROGRAM_DIR}/share-target)
endif()

install(FILES ${QUILLORA_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size ${QUILLORA_ICON_SIZES})
  install(FILES ${QUILLORA_ICON_DIR}/${size}/${QUILLORA_APP_ID}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/generated/${QUILLORA_APP_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The links in <bindir> and the desktop entry depend on the prefix, which
# `cmake --install --prefix` may change: both are made at install time. The
# entry's Exec= is the form the desktop program's own registration writes
# for the installed program (platform/registration's desktop_exec_value), so
# that the registration recognises the entry as its own.
set(QUILLORA_INSTALL_LINKS_AND_ENTRY [[
  set(quillora_prefix "${CMAKE_INSTALL_PREFIX}")
  set(quillora_program_dir "@QUILLORA_PROGRAM_DIR@")
  if(NOT IS_ABSOLUTE "${quillora_program_dir}")
    set(quillora_program_dir "${quillora_prefix}/${quillora_program_dir}")
  endif()
  set(quillora_bin_dir "@CMAKE_INSTALL_BINDIR@")
  if(NOT IS_ABSOLUTE "${quillora_bin_dir}")
    set(quillora_bin_dir "${quillora_prefix}/${quillora_bin_dir}")
  endif()
  set(quillora_desktop "${quillora_program_dir}/Quillora")
  if(quillora_desktop MATCHES "[\"`$%\\]")
    message(FATAL_ERROR "The desktop entry cannot start a program at ${quillora_desktop}")
  endif()
  set(QUILLORA_DESKTOP_EXEC "\"${quillora_desktop}\" %u")
  # One file for each program path: installs under other prefixes may run at once.
  string(MD5 quillora_entry_key "${quillora_desktop}")
  set(quillora_entry "@CMAKE_BINARY_DIR@/generated/desktop-entry/${quillora_entry_key}/@QUILLORA_APP_ID@.desktop")
  configure_file("@CMAKE_SOURCE_DIR@/data/@QUILLORA_APP_ID@.desktop.in" "${quillora_entry}" @ONLY)
  file(INSTALL DESTINATION "${quillora_prefix}/@CMAKE_INSTALL_DATADIR@/applications" TYPE FILE
    FILES "${quillora_entry}")

  file(MAKE_DIRECTORY "$ENV{DESTDIR}${quillora_bin_dir}")
  foreach(pair "Quillora=Quillora" "quillora=cli/quillora")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 name)
    list(GET pair 1 program)
    if(EXISTS "$ENV{DESTDIR}${quillora_program_dir}/${program}")
      file(RELATIVE_PATH target "${quillora_bin_dir}" "${quillora_program_dir}/${program}")
      message(STATUS "Installing: $ENV{DESTDIR}${quillora_bin_dir}/${name} -> ${target}")
      file(CREATE_LINK "${target}" "$ENV{DESTDIR}${quillora_bin_dir}/${name}" SYMBOLIC)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${quillora_bin_dir}/${name}")
    endif()
  endforeach()
]])
string(CONFIGURE "${QUILLORA_INSTALL_LINKS_AND_ENTRY}" QUILLORA_INSTALL_LINKS_AND_ENTRY @ONLY)
install(CODE "${QUILLORA_INSTALL_LINKS_AND_ENTRY}")

# The Debian package: what the rules above install, under /usr, its
# dependencies those of the programs' shared objects (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quillora)
set(CPACK_PACKAGE_CONTACT "Quillora developers <developers@quillora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Markdown notes in a folder of your own")
set(CPACK_PACKAGE_DESCRIPTION
  "The desktop program Quillora edits and previews Markdown notes kept as plain files in a folder you\nchoose, with a local index of titles, tags, links and full text; the quillora command line works on\nthe same notes from a terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION text)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs open libcurl, libcrypto and ICU's common library themselves on
# first use (core/curl_library, core/hash, core/icu_library), where
# dpkg-shlibdeps cannot see them: their dependencies come from the shlibs
# file of the Debian package that holds each library the build links.
find_program(QUILLORA_DPKG_QUERY dpkg-query)
set(QUILLORA_LOADED_LIBRARIES "")
foreach(library ${CURL_LINK_LIBRARIES} ${OPENSSL_CRYPTO_LIBRARY} ${ICU_LINK_LIBRARIES})
  if(library MATCHES "/lib(curl|crypto|icuuc)\\.so$")
    list(APPEND QUILLORA_LOADED_LIBRARIES ${library})
  endif()
endforeach()
set(QUILLORA_LOADED_DEPENDS "")
if(QUILLORA_DPKG_QUERY)
  foreach(library ${QUILLORA_LOADED_LIBRARIES})
    get_filename_component(real ${library} REALPATH)
    get_filename_component(name ${library} NAME_WE)
    execute_process(COMMAND ${QUILLORA_DPKG_QUERY} -S ${real} OUTPUT_VARIABLE owner ERROR_QUIET)
    string(REGEX MATCH "^[^:,]+" package "${owner}")
    if(NOT package)
      message(FATAL_ERROR "No Debian package holds ${real}, which the programs load")
    endif()
    execute_process(COMMAND ${QUILLORA_DPKG_QUERY} --control-show ${package} shlibs
      OUTPUT_VARIABLE shlibs ERROR_QUIET)
    string(REGEX MATCH "(^|\n)${name} [^ \n]+ ([^\n]+)" line "${shlibs}")
    if(NOT line)
      message(FATAL_ERROR "The package ${package} names no dependency for ${name}")
    endif()
    list(APPEND QUILLORA_LOADED_DEPENDS "${CMAKE_MATCH_2}")
  endforeach()
endif()
list(REMOVE_DUPLICATES QUILLORA_LOADED_DEPENDS)
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${QUILLORA_LOADED_DEPENDS}")
# Run, not loaded: the scheme registration (xdg-mime) and the share target (xdg-open).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS xdg-utils)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

# The install and the package, checked in the test run where the tools are.
if(QUILLORA_BUILD_TESTS)
  find_program(QUILLORA_DESKTOP_FILE_VALIDATE desktop-file-validate)
  find_program(QUILLORA_APPSTREAMCLI appstreamcli)
  find_program(QUILLORA_READELF readelf)
  if(QUILLORA_DESKTOP_FILE_VALIDATE AND QUILLORA_APPSTREAMCLI AND QUILLORA_READELF)
    add_test(NAME install_check
      COMMAND ${CMAKE_SOURCE_DIR}/tests/install/install_check.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(install_check PROPERTIES LABELS integration TIMEOUT 300)
  endif()
  find_program(QUILLORA_CPACK cpack HINTS ${CMAKE_COMMAND}/..)
  find_program(QUILLORA_DPKG_DEB dpkg-deb)
  find_program(QUILLORA_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(QUILLORA_CPACK AND QUILLORA_DPKG_DEB AND QUILLORA_DPKG_SHLIBDEPS)
    add_test(NAME package_check
      COMMAND ${CMAKE_SOURCE_DIR}/tests/install/package_check.sh ${CMAKE_SOURCE_DIR}/build/release ${CMAKE_BINARY_DIR})
    # About a minute on one core for the sanitised programs: started first.
    set_tests_properties(package_check PROPERTIES LABELS integration TIMEOUT 600 COST 1000)
  endif()
endif()
