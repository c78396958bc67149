cmake_minimum_required(VERSION 3.20)
# The configure-time checks of QUENLIT_PROXY, QUENLIT_MIN_RATE and
# QUENLIT_UPDATE_SERVER_HOST. Run with
# cmake -P; with -DSETTING=<name> -DVALUE=<value> it only checks that value.
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/network_settings.cmake)
if(DEFINED SETTING)
  if(SETTING STREQUAL "QUENLIT_PROXY")
    quenlit_check_proxy_setting("${VALUE}")
  elseif(SETTING STREQUAL "QUENLIT_UPDATE_SERVER_HOST")
    quenlit_check_update_hosts("${VALUE}")
  else()
    quenlit_check_min_rate("${VALUE}")
  endif()
  return()
endif()
foreach(entry "QUENLIT_PROXY|auto|ok" "QUENLIT_PROXY|env|ok" "QUENLIT_PROXY|none|ok" "QUENLIT_PROXY|AUTO|no"
              "QUENLIT_PROXY||no" "QUENLIT_PROXY|system|no" "QUENLIT_PROXY|env none|no"
              "QUENLIT_MIN_RATE|4096|ok" "QUENLIT_MIN_RATE|0|ok" "QUENLIT_MIN_RATE|1|ok" "QUENLIT_MIN_RATE||no"
              "QUENLIT_MIN_RATE|4k|no" "QUENLIT_MIN_RATE|-1|no" "QUENLIT_MIN_RATE|1.5|no" "QUENLIT_MIN_RATE|0x10|no"
              "QUENLIT_MIN_RATE|099|no" "QUENLIT_MIN_RATE|99999999999|no"
              "QUENLIT_UPDATE_SERVER_HOST|update.quenlit.com|ok" "QUENLIT_UPDATE_SERVER_HOST|127.0.0.1:8080|ok"
              "QUENLIT_UPDATE_SERVER_HOST|updates.example.org,mirror.example.net:8080|ok"
              "QUENLIT_UPDATE_SERVER_HOST|[::1]:81,a,b,c,d,e,f,g|ok" "QUENLIT_UPDATE_SERVER_HOST|a:65535|ok"
              "QUENLIT_UPDATE_SERVER_HOST||no" "QUENLIT_UPDATE_SERVER_HOST|a,b,c,d,e,f,g,h,i|no"
              "QUENLIT_UPDATE_SERVER_HOST|a,,b|no" "QUENLIT_UPDATE_SERVER_HOST|a,|no" "QUENLIT_UPDATE_SERVER_HOST|,a|no"
              "QUENLIT_UPDATE_SERVER_HOST|a, b|no" "QUENLIT_UPDATE_SERVER_HOST|a:0|no" "QUENLIT_UPDATE_SERVER_HOST|a:65536|no"
              "QUENLIT_UPDATE_SERVER_HOST|a:|no" "QUENLIT_UPDATE_SERVER_HOST|a/b|no" "QUENLIT_UPDATE_SERVER_HOST|u@a|no"
              "QUENLIT_UPDATE_SERVER_HOST|http://a|no" "QUENLIT_UPDATE_SERVER_HOST|::1|no")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 setting)
  list(GET entry 1 value)
  list(GET entry 2 wanted)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DSETTING=${setting}" "-DVALUE=${value}" -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  if(wanted STREQUAL "ok" AND NOT result EQUAL 0)
    message(FATAL_ERROR "${setting} \"${value}\" was refused: ${error}")
  elseif(wanted STREQUAL "no" AND (result EQUAL 0 OR NOT error MATCHES "${setting} must be"))
    message(FATAL_ERROR "${setting} \"${value}\" was not refused with a message: ${result} ${error}")
  endif()
endforeach()
message(STATUS "QUENLIT_PROXY, QUENLIT_MIN_RATE and QUENLIT_UPDATE_SERVER_HOST: every value checked")
