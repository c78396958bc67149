cmake_minimum_required(VERSION 3.20)
# The configure-time check of QUENLIT_EXECUTION_LEVEL: the three levels
# Windows knows pass, any other value stops the configure step with a
# message that names the setting. Run with cmake -P; with -DLEVEL=<value>
# it only checks that value.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/windows_resources.cmake)
if(DEFINED LEVEL)
  quenlit_check_execution_level("${LEVEL}")
  return()
endif()
foreach(level asInvoker highestAvailable requireAdministrator asinvoker "" "asInvoker uiAccess")
  execute_process(COMMAND ${CMAKE_COMMAND} "-DLEVEL=${level}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  if(level IN_LIST QUENLIT_EXECUTION_LEVELS)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "\"${level}\" was refused: ${error}")
    endif()
  elseif(result EQUAL 0 OR NOT error MATCHES "QUENLIT_EXECUTION_LEVEL")
    message(FATAL_ERROR "\"${level}\" was not refused with a message: ${result} ${error}")
  endif()
endforeach()
