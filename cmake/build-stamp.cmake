# Writes the build's stamp header: the commit the tree was built from ("+modified" when its
# tracked files differ from it; "unknown" outside a git checkout) and the day of the build in
# UTC (SOURCE_DATE_EPOCH's day when set, for a reproducible build). The file is rewritten
# only when that changes, so that a build on the same commit and day rebuilds nothing.
#   cmake -DSOURCE_DIR=<tree> -DOUT=<header> -P build-stamp.cmake
set(commit "unknown")
find_program(GIT git)
if(GIT)
  execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
    OUTPUT_VARIABLE head RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head)
    set(commit "${head}")
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} diff --quiet HEAD --
      RESULT_VARIABLE modified OUTPUT_QUIET ERROR_QUIET)
    if(modified EQUAL 1)
      string(APPEND commit "+modified")
    endif()
  endif()
endif()
string(TIMESTAMP day "%Y-%m-%d" UTC)
file(CONFIGURE OUTPUT ${OUT} CONTENT
"// Written by cmake/build-stamp.cmake at each build.
#pragma once
#define KVX_BUILD_COMMIT \"${commit}\"
#define KVX_BUILD_DATE \"${day}\"
")
