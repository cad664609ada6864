# Checks the desktop file, the AppStream metainfo and the man page.
# Run as: cmake -DDESKTOP_FILE_VALIDATE=... -DAPPSTREAMCLI=... -DMAN=...
#               -DDIST_DIR=... -P validate.cmake
# Every check runs even after one fails, so a single run shows all problems.
cmake_minimum_required(VERSION 3.25)

set(failed FALSE)

function(require_tool var package)
  if(NOT ${var} OR NOT EXISTS "${${var}}")
    message(SEND_ERROR "${var} not found (${${var}}): install the Debian package '${package}'")
    set(failed TRUE PARENT_SCOPE)
    set(${var}_ok FALSE PARENT_SCOPE)
  else()
    set(${var}_ok TRUE PARENT_SCOPE)
  endif()
endfunction()

require_tool(DESKTOP_FILE_VALIDATE desktop-file-utils)
require_tool(APPSTREAMCLI appstream)
require_tool(MAN man-db)

if(DESKTOP_FILE_VALIDATE_ok)
  execute_process(
    COMMAND "${DESKTOP_FILE_VALIDATE}" "${DIST_DIR}/telvo.desktop"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # Hints are advice; warnings (e.g. deprecated keys) are treated as errors.
  if(NOT rc EQUAL 0 OR out MATCHES "(error|warning):")
    message(SEND_ERROR "desktop-file-validate failed (exit ${rc}):\n${out}")
    set(failed TRUE)
  else()
    message(STATUS "telvo.desktop: ok\n${out}")
  endif()
endif()

if(APPSTREAMCLI_ok)
  # The id "telvo" is fixed by the desktop file name the application sets, so
  # the rDNS advice is downgraded to info; every other warning still fails.
  execute_process(
    COMMAND "${APPSTREAMCLI}" validate --no-net
            --override=cid-desktopapp-is-not-rdns=info
            "${DIST_DIR}/telvo.metainfo.xml"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "appstreamcli validate failed (exit ${rc}):\n${out}")
    set(failed TRUE)
  else()
    message(STATUS "telvo.metainfo.xml: ok\n${out}")
  endif()
endif()

if(MAN_ok)
  # groff reports macro and escape problems on stderr but still exits 0,
  # so any stderr output counts as a failure.
  execute_process(
    COMMAND "${MAN}" --warnings -E UTF-8 -l "${DIST_DIR}/telvo.1"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(SEND_ERROR "man page check failed (exit ${rc}):\n${err}")
    set(failed TRUE)
  else()
    message(STATUS "telvo.1: ok")
  endif()
endif()

if(failed)
  message(FATAL_ERROR "dist files are not valid")
endif()
