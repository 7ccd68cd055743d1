# kelvo_require_sources(<owner> <files...>): every target of the project is built from an explicit
# list of files, relative to the folder of the CMakeLists.txt that names them. The configure fails
# when the list is empty, names a file that does not exist or holds a pattern instead of a name, so
# that a renamed or deleted file can never drop out of a library, the tests or the benchmarks unseen.
function(kelvo_require_sources owner)
  if(ARGC LESS 2)
    message(FATAL_ERROR "${owner}: no source files listed; every target needs at least one")
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(folder STREQUAL "")
    set(folder ".")
  endif()
  set(problems "")
  foreach(file IN LISTS ARGN)
    if(file MATCHES "[*?[]")
      string(APPEND problems "\n  ${file}: a pattern; list each file by name")
    elseif(IS_ABSOLUTE "${file}")
      string(APPEND problems "\n  ${file}: an absolute path; name the file relative to ${folder}/")
    elseif(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${file}" OR IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
      string(APPEND problems "\n  ${folder}/${file}: no such file")
    endif()
  endforeach()
  if(problems)
    message(FATAL_ERROR "${owner} (listed in ${folder}/CMakeLists.txt) names sources that cannot be built:"
                        "${problems}\nRename the entry, restore the file or remove it from the list.")
  endif()
endfunction()
