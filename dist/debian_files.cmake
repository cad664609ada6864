# Run by cpack after it has installed into its staging folder: Debian wants
# man pages compressed, binaries without compiler notes and
# /usr/share/doc/<package>/ to hold copyright and changelog.gz. Made here so that a plain `cmake --install` stays free of them;
# every installed man page is covered, so a new program's page needs nothing.
cmake_minimum_required(VERSION 3.25)

set(usr "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${usr}/share/doc/${CPACK_PACKAGE_NAME}")
if(NOT IS_DIRECTORY "${usr}/bin")
  message(FATAL_ERROR "no staged programs in ${usr}/bin")
endif()

function(compress file)
  # -n leaves out the name and time, so the same files make the same package.
  execute_process(COMMAND gzip -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD "${file}.gz" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# cpack's strip leaves the compiler's notes, which Debian's own tools drop.
if(CPACK_STRIP_FILES)
  file(GLOB programs LIST_DIRECTORIES false "${usr}/bin/*")
  foreach(program IN LISTS programs)
    file(READ "${program}" magic LIMIT 4 HEX)
    if(magic STREQUAL "7f454c46")
      execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${program}"
        COMMAND_ERROR_IS_FATAL ANY)
    endif()
  endforeach()
endif()

file(GLOB_RECURSE pages LIST_DIRECTORIES false "${usr}/share/man/*")
list(FILTER pages EXCLUDE REGEX "\\.gz$")
foreach(page IN LISTS pages)
  compress("${page}")
endforeach()

# copyright in Debian's machine-readable form, from the project's LICENSE.
file(READ "${CPACK_TELVO_LICENSE_FILE}" license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
  message(FATAL_ERROR "${CPACK_TELVO_LICENSE_FILE}: no copyright line followed by the terms")
endif()
set(holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "\n\n" "\n.\n" terms "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " terms "${terms}")
file(WRITE "${doc}/copyright"
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: ${CPACK_PACKAGE_NAME}\n"
  "\n"
  "Files: *\n"
  "Copyright: ${holder}\n"
  "License: Expat\n"
  " ${terms}\n")
file(CHMOD "${doc}/copyright" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# A native package's changelog: one entry, this release.
execute_process(COMMAND date -u -R -d "${CPACK_TELVO_RELEASE_DATE} 00:00:00 UTC"
  OUTPUT_VARIABLE released OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(WRITE "${doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Release ${CPACK_PACKAGE_VERSION}.\n"
  "\n"
  " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${released}\n")
compress("${doc}/changelog")
