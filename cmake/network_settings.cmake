# The checks of the network build settings; a value they refuse stops the
# configure step with a message that names the setting.

# QUENLIT_PROXY: where the proxy comes from. auto: the proxy variables of the
# environment, then (on Windows) the user's Internet settings; env: the
# variables only; none: always direct.
function(quenlit_check_proxy_setting value)
  if(NOT value MATCHES "^(auto|env|none)$")
    message(FATAL_ERROR "QUENLIT_PROXY must be auto, env or none, not \"${value}\"")
  endif()
endfunction()

# QUENLIT_MIN_RATE: the verified mode's floor in bytes per second, a decimal
# number; 0 turns the deadline off.
function(quenlit_check_min_rate value)
  if(NOT value MATCHES "^[0-9]+$" OR value MATCHES "^0[0-9]" OR value GREATER 1000000000)
    message(FATAL_ERROR "QUENLIT_MIN_RATE must be a decimal number of bytes per second (0: no deadline), not \"${value}\"")
  endif()
endfunction()

# QUENLIT_UPDATE_SERVER_HOST: the update hosts, 1 to 8 separated by ",",
# each a host name, an IPv4 address or an IPv6 address in brackets, with an
# optional ":port" of 1 to 65535; the list is asked of them in this order.
function(quenlit_check_update_hosts value)
  set(hosts "")
  if(NOT value MATCHES "[; ]")
    string(REPLACE "," ";" hosts "${value}")
  endif()
  list(LENGTH hosts count)
  set(valid TRUE)
  if(count EQUAL 0 OR value MATCHES "(^,|,,|,$)" OR count GREATER 8)
    set(valid FALSE)
  endif()
  foreach(host IN LISTS hosts)
    if(NOT host MATCHES "^([A-Za-z0-9._~-]+|\\[[0-9A-Fa-f:.]+\\])(:([0-9]+))?$")
      set(valid FALSE)
    elseif(NOT "${CMAKE_MATCH_3}" STREQUAL "")
      if("${CMAKE_MATCH_3}" MATCHES "^0" OR "${CMAKE_MATCH_3}" GREATER 65535)
        set(valid FALSE)
      endif()
    endif()
  endforeach()
  if(NOT valid)
    message(FATAL_ERROR "QUENLIT_UPDATE_SERVER_HOST must be 1 to 8 hosts separated by \",\", each a name or address with an optional :port, not \"${value}\"")
  endif()
endfunction()
