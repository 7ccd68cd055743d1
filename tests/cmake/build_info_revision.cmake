# cmake -DROOT=<project root> -DBINARY=<scratch dir> -DGIT=<git> -P build_info_revision.cmake
# Runs cmake/KelvoBuildInfo.cmake on scratch trees: the revision follows commits and edits of a
# checkout, is "unknown" without git and wherever the source root is not the checkout's top level,
# and an unchanged revision leaves the header untouched.

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${BINARY}")
file(MAKE_DIRECTORY "${BINARY}/repo/sub")
set(header "${BINARY}/build_info.hpp")

function(git)
  execute_process(COMMAND "${GIT}" -c user.name=test -c user.email=test@example.invalid -c commit.gpgsign=false
                          ${ARGN}
                  WORKING_DIRECTORY "${BINARY}/repo" OUTPUT_VARIABLE out RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
  set(git_out "${out}" PARENT_SCOPE)
endfunction()

# expect_revision(<source dir> <git or empty> <expected revision>)
function(expect_revision source git_executable expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source} -DGIT_EXECUTABLE=${git_executable}
                          -DINPUT=${ROOT}/src/report/build_info.hpp.in -DOUTPUT=${header}
                          -DKELVO_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_ID=GNU -DCMAKE_CXX_COMPILER_VERSION=12
                          -P ${ROOT}/cmake/KelvoBuildInfo.cmake
                  RESULT_VARIABLE status ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "KelvoBuildInfo.cmake failed for ${source}:\n${err}")
  endif()
  file(READ "${header}" text)
  if(NOT text MATCHES "kSourceRevision = \"${expected}\";")
    message(FATAL_ERROR "${source} (git '${git_executable}'): expected \"${expected}\", header has\n${text}")
  endif()
endfunction()

git(init -q)
file(WRITE "${BINARY}/repo/file.txt" "one\n")
git(add file.txt)
git(commit -q -m one)
git(rev-parse --short HEAD)
set(first "${git_out}")
expect_revision("${BINARY}/repo" "${GIT}" "${first}")

# The same revision again: the header keeps its old time stamp.
execute_process(COMMAND touch -d @946684800 "${header}")
expect_revision("${BINARY}/repo" "${GIT}" "${first}")
file(TIMESTAMP "${header}" stamp "%Y" UTC)
if(NOT stamp STREQUAL "2000")
  message(FATAL_ERROR "an unchanged revision rewrote the header")
endif()

file(WRITE "${BINARY}/repo/file.txt" "two\n")
expect_revision("${BINARY}/repo" "${GIT}" "${first}-dirty")
git(commit -q -a -m two)
git(rev-parse --short HEAD)
if(git_out STREQUAL first)
  message(FATAL_ERROR "the second commit has the first one's name")
endif()
expect_revision("${BINARY}/repo" "${GIT}" "${git_out}")

expect_revision("${BINARY}/repo/sub" "${GIT}" "unknown")  # inside a checkout, not its top level
expect_revision("${BINARY}/repo" "" "unknown")             # no git
