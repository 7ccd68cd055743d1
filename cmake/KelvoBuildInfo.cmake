# Writes kelvo_report's build-information header from its template. Run as a script on every build
# (and once at configure time), so that the source revision it records is that of the tree being
# built, not of the tree the build directory was configured from:
#
#   cmake -DSOURCE_DIR=<source root> -DGIT_EXECUTABLE=<git, or empty> -DINPUT=<build_info.hpp.in>
#         -DOUTPUT=<build_info.hpp> -DKELVO_BUILD_TYPE=<type> -DCMAKE_CXX_COMPILER_ID=<id>
#         -DCMAKE_CXX_COMPILER_VERSION=<version> -P KelvoBuildInfo.cmake
#
# The revision is `git describe --always --dirty` of SOURCE_DIR, or "unknown" without git or when
# SOURCE_DIR is not the top level of a checkout of its own (a source tarball unpacked inside some
# other repository must not report that repository's revision). The header is rewritten only when
# its text changes, so a build at an unchanged revision recompiles nothing.

cmake_minimum_required(VERSION 3.25)

foreach(required SOURCE_DIR INPUT OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "KelvoBuildInfo.cmake needs -D${required}=...")
  endif()
endforeach()

set(KELVO_SOURCE_REVISION "unknown")
if(GIT_EXECUTABLE AND EXISTS "${GIT_EXECUTABLE}")
  execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse --show-toplevel
                  WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE git_toplevel
                  RESULT_VARIABLE git_toplevel_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(git_toplevel_status EQUAL 0 AND git_toplevel)
    file(REAL_PATH "${git_toplevel}" git_toplevel)
    file(REAL_PATH "${SOURCE_DIR}" source_root)
    if(git_toplevel STREQUAL source_root)
      execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
                      WORKING_DIRECTORY "${SOURCE_DIR}" OUTPUT_VARIABLE git_revision
                      RESULT_VARIABLE git_revision_status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(git_revision_status EQUAL 0 AND git_revision)
        # The value lands in a C++ string literal; a tag name may hold a quote.
        string(REPLACE "\"" "\\\"" KELVO_SOURCE_REVISION "${git_revision}")
      endif()
    endif()
  endif()
endif()

# configure_file leaves OUTPUT untouched when its new text equals the old.
configure_file("${INPUT}" "${OUTPUT}" @ONLY)
