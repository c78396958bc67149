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
