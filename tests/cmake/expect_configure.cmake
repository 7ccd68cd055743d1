# cmake -DCASE=<case> -DROOT=<project root> -DBINARY=<scratch build dir> -P expect_configure.cmake
# Configures the scratch project strict_sources/ for one case: `listed` must configure; every other
# case must fail, and its message must name the target and the offending entry.
set(expect_listed "")
set(expect_missing "demo_module \\(listed in .*cannot be.*renamed_away\\.cpp: no such file")
set(expect_pattern "demo_module.*\\*\\.cpp: a pattern; list each file by name")
set(expect_empty "demo_module: no source files listed")
if(NOT DEFINED expect_${CASE})
  message(FATAL_ERROR "unknown case '${CASE}'")
endif()

file(REMOVE_RECURSE "${BINARY}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/strict_sources -B ${BINARY} -DKELVO_CASE=${CASE}
          -DKELVO_ROOT=${ROOT}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(expect_${CASE} STREQUAL "")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "case ${CASE}: the configure failed:\n${out}${err}")
  endif()
elseif(status EQUAL 0)
  message(FATAL_ERROR "case ${CASE}: the configure succeeded; it must fail")
elseif(NOT err MATCHES "${expect_${CASE}}")
  message(FATAL_ERROR "case ${CASE}: the configure failed without the expected message:\n${err}")
endif()
