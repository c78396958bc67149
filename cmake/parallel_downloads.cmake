# The check of QUENLIT_PARALLEL_DOWNLOADS: a whole number from 1 to 16, or
# the configure step stops with a message that names the setting.
function(quenlit_check_parallel_downloads value)
  if(NOT value MATCHES "^[0-9]+$" OR value LESS 1 OR value GREATER 16)
    message(FATAL_ERROR "QUENLIT_PARALLEL_DOWNLOADS must be a whole number from 1 to 16, not \"${value}\"")
  endif()
endfunction()
