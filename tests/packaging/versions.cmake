# SPDX-License-Identifier: GPL-2.0-only
# cmake -DVERSION=<project version> -DTOP=<source tree> -P versions.cmake
#
# Fails, naming the file, unless debian/changelog's newest entry (its
# upstream part), the 6.1 module's MODULE_VERSION and the version DKMS is
# given (dh_dkms fills in the package's) all are VERSION.
cmake_minimum_required(VERSION 3.25)
set(failures "")

file(STRINGS ${TOP}/debian/changelog entry LIMIT_COUNT 1)
if(entry MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
  set(debian_version "${CMAKE_MATCH_1}")
  # Without an epoch and a Debian revision: the upstream version.
  string(REGEX REPLACE "^[0-9]+:" "" upstream "${debian_version}")
  string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
  if(NOT upstream STREQUAL VERSION)
    list(APPEND failures "debian/changelog is at ${debian_version}")
  endif()
else()
  list(APPEND failures "debian/changelog: no version in \"${entry}\"")
endif()

file(READ ${TOP}/drivers/orvanel/orvanel_linux6.c module_source)
if(module_source MATCHES "\nMODULE_VERSION\\(\"([^\"]*)\"\\);")
  if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
    list(APPEND failures
         "drivers/orvanel/orvanel_linux6.c has MODULE_VERSION(\"${CMAKE_MATCH_1}\")")
  endif()
else()
  list(APPEND failures
       "drivers/orvanel/orvanel_linux6.c has no MODULE_VERSION(\"...\")")
endif()

file(STRINGS ${TOP}/debian/orvanel-dkms.dkms package_version
     REGEX "^PACKAGE_VERSION=")
if(NOT package_version STREQUAL "PACKAGE_VERSION=\"#MODULE_VERSION#\"")
  list(APPEND failures
       "debian/orvanel-dkms.dkms sets ${package_version}, not the package's version (\"#MODULE_VERSION#\")")
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "The project is at version ${VERSION}, but\n  ${text}")
endif()
message(STATUS "debian/changelog, MODULE_VERSION and DKMS: version ${VERSION}")
