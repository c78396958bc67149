cmake_minimum_required(VERSION 3.20)
# The configure-time check of QUENLIT_PARALLEL_DOWNLOADS: 1 to 16 pass, any
# other value stops the configure step with a message that names the
# setting. Run with cmake -P; with -DVALUE=<value> it only checks that value.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/parallel_downloads.cmake)
if(DEFINED VALUE)
  quenlit_check_parallel_downloads("${VALUE}")
  return()
endif()
foreach(entry "1|ok" "6|ok" "16|ok" "0|no" "17|no" "2x|no" "|no" "-3|no" " 4|no")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 value)
  list(GET entry 1 wanted)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DVALUE=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  if(wanted STREQUAL "ok" AND NOT result EQUAL 0)
    message(FATAL_ERROR "\"${value}\" was refused: ${error}")
  elseif(wanted STREQUAL "no" AND (result EQUAL 0 OR NOT error MATCHES "QUENLIT_PARALLEL_DOWNLOADS must be"))
    message(FATAL_ERROR "\"${value}\" was not refused with a message: ${result} ${error}")
  endif()
endforeach()
message(STATUS "QUENLIT_PARALLEL_DOWNLOADS: every value checked")
