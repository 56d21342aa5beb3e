# SPDX-License-Identifier: GPL-2.0-only
# Configures the project in a scratch folder once for each dependency taken
# away, and requires the configuration to stop with the message that names
# the Debian package to install.
#
#   cmake -DTOP=<source> -DWORK=<scratch folder> -DGENERATOR=<generator>
#         [-DTOOLCHAIN=<toolchain file>] -DARCH=<"" or ":armhf">
#         -P missing_packages.cmake

# Each case: its name, the dependency as the message names it, the package,
# and how it is taken away: find_package disabled, or a pkg-config that
# knows no library at all (it answers every query for one with status 1, as
# pkg-config does for a library it has no .pc file of).
set(cases
  "zlib|zlib|zlib1g-dev${ARCH}|-DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON"
  "pkg-config|pkg-config|pkgconf|-DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON"
  "libdeflate|libdeflate (pkg-config's libdeflate.pc)|libdeflate-dev${ARCH}|-DPKG_CONFIG_EXECUTABLE=${WORK}/tools/pkg-config"
  "GoogleTest|GoogleTest|libgtest-dev${ARCH}|-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON")

file(MAKE_DIRECTORY ${WORK}/tools)
file(CONFIGURE OUTPUT ${WORK}/tools/pkg-config
     CONTENT "#!/bin/sh\n[ \"$1\" = --version ] && echo 1.8.1 && exit 0\nexit 1\n")
file(CHMOD ${WORK}/tools/pkg-config PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(failures "")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 name)
  list(GET c 1 what)
  list(GET c 2 package)
  list(GET c 3 how)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  set(run ${CMAKE_COMMAND} -S ${TOP} -B ${dir} -G ${GENERATOR})
  if(TOOLCHAIN)
    list(APPEND run -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
  endif()
  list(APPEND run ${how})
  execute_process(COMMAND ${run} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE err)
  # CMake reflows the message (and puts two spaces after a full stop).
  string(REGEX REPLACE "[ \n]+" " " said "${err}")
  string(CONCAT want "${what} was not found: it comes with the Debian package ${package}. "
         "Install it (as root: apt-get install ${package}) and configure again.")
  string(FIND "${said}" "${want}" at)
  if(status EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "${name}: status ${status}, expected \"${want}\" in:\n${err}\n")
  endif()
  file(REMOVE_RECURSE ${dir})
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
