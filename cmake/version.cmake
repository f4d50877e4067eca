# The program's version and build stamp, for src/common/version.cpp and versioninfo.cpp, the
# Windows executable's version resource and the installer (scripts/build-windows.sh):
#   generated/kvx_build_version.h  the version and the platform (rewritten only when they change)
#   generated/kvx_build_stamp.h    the commit and the day of the build (checked at every build,
#                                  rewritten only when they change: cmake/build-stamp.cmake)
#   generated/version.rc           the executable's version resource (Windows)
#   version.txt                    the version, for the installer
# Included by CMakeLists.txt after project().
if(KVX_VERSION)
  set(kvx_version "${KVX_VERSION}")
else()
  set(kvx_version "${KVX_SOURCE_VERSION}")
endif()
# Windows Installer compares major.minor.build, each within its range; the resource holds
# them as numbers too.
if(NOT kvx_version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
   OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255 OR CMAKE_MATCH_3 GREATER 65535)
  message(FATAL_ERROR "'${kvx_version}' is not a version major.minor.build (at most 255.255.65535)")
endif()
set(KVX_VERSION_MAJOR ${CMAKE_MATCH_1})
set(KVX_VERSION_MINOR ${CMAKE_MATCH_2})
set(KVX_VERSION_BUILD ${CMAKE_MATCH_3})
set(KVX_BUILD_PLATFORM "${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}")

set(KVX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${KVX_GENERATED_DIR}/kvx_build_version.h CONTENT
"// Written by cmake/version.cmake.
#pragma once
#define KVX_BUILD_VERSION \"${kvx_version}\"
#define KVX_BUILD_PLATFORM \"${KVX_BUILD_PLATFORM}\"
")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/version.txt CONTENT "${kvx_version}\n")

add_custom_target(kvx_build_stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUT=${KVX_GENERATED_DIR}/kvx_build_stamp.h
    -P ${CMAKE_SOURCE_DIR}/cmake/build-stamp.cmake
  BYPRODUCTS ${KVX_GENERATED_DIR}/kvx_build_stamp.h
  COMMENT "Stamping the build with its commit and day"
  VERBATIM)

if(WIN32)
  # The strings of the resource are the service identity's, as the installer's are.
  file(READ ${CMAKE_SOURCE_DIR}/src/common/version.h kvx_version_h)
  foreach(name kDisplayName kDescription)
    if(NOT kvx_version_h MATCHES "${name} =[ \t\r\n]*\"([^\"]*)\"")
      message(FATAL_ERROR "${name} was not found in src/common/version.h")
    endif()
    set(KVX_RC_${name} "${CMAKE_MATCH_1}")
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${KVX_GENERATED_DIR}/version.rc @ONLY)
  add_custom_command(OUTPUT ${KVX_GENERATED_DIR}/version.o
    COMMAND ${CMAKE_RC_COMPILER} -i version.rc -o version.o
    WORKING_DIRECTORY ${KVX_GENERATED_DIR}
    DEPENDS ${KVX_GENERATED_DIR}/version.rc
    COMMENT "Compiling the executable's version resource"
    VERBATIM)
endif()
