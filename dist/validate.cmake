# Checks the desktop file, the AppStream metainfo, the man page and the icons.
# Run as: cmake -DDESKTOP_FILE_VALIDATE=... -DAPPSTREAMCLI=... -DMAN=... -DLEXGROG=...
#               -DDESKTOP_FILE=... -DMETAINFO=... -DMAN_PAGE=...
#               -DICON_DIR=... -DICON_NAME=... -DICON_SIZES=16;22;... -P validate.cmake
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
require_tool(LEXGROG man-db)

if(DESKTOP_FILE_VALIDATE_ok)
  execute_process(
    COMMAND "${DESKTOP_FILE_VALIDATE}" "${DESKTOP_FILE}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  # Hints are advice; warnings (e.g. deprecated keys) are treated as errors.
  if(NOT rc EQUAL 0 OR out MATCHES "(error|warning):")
    message(SEND_ERROR "desktop-file-validate failed (exit ${rc}):\n${out}")
    set(failed TRUE)
  else()
    message(STATUS "${DESKTOP_FILE}: ok\n${out}")
  endif()
endif()

if(APPSTREAMCLI_ok)
  # --strict fails on every issue above the pedantic ones, which are shown.
  execute_process(
    COMMAND "${APPSTREAMCLI}" validate --no-net --pedantic --strict "${METAINFO}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "appstreamcli validate failed (exit ${rc}):\n${out}")
    set(failed TRUE)
  else()
    message(STATUS "${METAINFO}: ok\n${out}")
  endif()
endif()

if(MAN_ok)
  # groff reports macro and escape problems on stderr but still exits 0,
  # so any stderr output counts as a failure.
  execute_process(
    COMMAND "${MAN}" --warnings -E UTF-8 -l "${MAN_PAGE}"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(SEND_ERROR "man page check failed (exit ${rc}):\n${err}")
    set(failed TRUE)
  else()
    message(STATUS "${MAN_PAGE}: ok")
  endif()
endif()

if(LEXGROG_ok)
  # The NAME line as apropos and whatis index it.
  execute_process(
    COMMAND "${LEXGROG}" "${MAN_PAGE}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT out MATCHES ": \"telvo - send Rcon commands to a QuakeWorld server\"\n$")
    message(SEND_ERROR "lexgrog failed (exit ${rc}):\n${out}${err}")
    set(failed TRUE)
  else()
    message(STATUS "${MAN_PAGE}: NAME ok")
  endif()
endif()

if(NOT ICON_SIZES)
  message(SEND_ERROR "no icon sizes given")
  set(failed TRUE)
endif()
# Each icon is a PNG of its folder's size: the signature, then the IHDR
# chunk's width and height.
foreach(size IN LISTS ICON_SIZES)
  set(icon "${ICON_DIR}/${size}x${size}/apps/${ICON_NAME}.png")
  if(NOT EXISTS "${icon}")
    message(SEND_ERROR "icon missing: ${icon}")
    set(failed TRUE)
    continue()
  endif()
  file(READ "${icon}" header LIMIT 24 HEX)
  string(SUBSTRING "${header}" 0 16 signature)
  string(SUBSTRING "${header}" 32 8 width)
  string(SUBSTRING "${header}" 40 8 height)
  math(EXPR width "0x${width}")
  math(EXPR height "0x${height}")
  if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT width EQUAL size OR NOT height EQUAL size)
    message(SEND_ERROR "${icon}: not a ${size}x${size} PNG (${signature}, ${width}x${height})")
    set(failed TRUE)
  endif()
endforeach()

if(failed)
  message(FATAL_ERROR "dist files are not valid")
endif()
