# The text that stands for the 32 bytes of the Ed25519 key alone in a
# checked key's base64, whatever its key ID: the key is bytes 10 to 41 of
# the 42, each four characters hold three bytes, so characters 16 to 55 are
# bytes 12 to 41, characters 14 and 15 hold byte 11 and the low four bits of
# byte 10, and the low four bits of character 13 are byte 10's top four.
function(_quenlit_ed25519_part key out_var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(SUBSTRING "${key}" 13 1 mixed)
  string(FIND "${alphabet}" "${mixed}" value)
  math(EXPR low "${value} % 16")
  string(SUBSTRING "${key}" 14 42 rest)
  set(${out_var} "${low}:${rest}" PARENT_SCOPE)
endfunction()

# Checks a list of minisign public keys, as QUENLIT_UPDATE_PUBLIC_KEY takes
# them: each the base64 text on the second line of a minisign .pub file,
# separated by "," (or ";", as a CMake list). A key that is not one, a key
# given twice (also under another key ID) or more than 16 keys stop the
# configure step here, so a build can never carry a key that no signature
# could match, nor a set whose threshold one key could reach twice.
#
# A public key is 42 bytes: "Ed", an 8-byte key id and a 32-byte Ed25519
# key. Base64 of 42 bytes is exactly 56 characters without padding, and its
# first three characters are "RW" followed by Q, R, S or T (the bits of "Ed"
# and the first two bits of the key id), so the pattern below is exactly the
# strict decoding's test.
function(quenlit_check_public_keys keys out_var)
  set(checked "")
  set(parts "")
  string(STRIP "${keys}" all)
  string(REPLACE "," ";" all "${all}")
  if(all STREQUAL "")
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  foreach(entry IN LISTS all)
    string(STRIP "${entry}" key)
    if(key STREQUAL "")
      message(FATAL_ERROR "QUENLIT_UPDATE_PUBLIC_KEY holds an empty key (two separators in a row, or one at an end): \"${keys}\"")
    endif()
    string(LENGTH "${key}" length)
    if(NOT key MATCHES "^[A-Za-z0-9+/]*=?=?$" OR NOT length GREATER 0)
      message(FATAL_ERROR "QUENLIT_UPDATE_PUBLIC_KEY: \"${key}\" is not base64 text. Give the second line of the "
                          "minisign .pub file (\"minisign -G\" writes it), such as RWT...")
    endif()
    if(NOT length EQUAL 56 OR key MATCHES "=")
      math(EXPR remainder "${length} % 4")
      if(remainder EQUAL 0)
        string(REGEX MATCH "=+$" padding "${key}")
        string(LENGTH "${padding}" padding)
        math(EXPR bytes "${length} / 4 * 3 - ${padding}")
        set(what "decodes to ${bytes} bytes")
      else()
        set(what "has ${length} characters, which is no whole base64 text")
      endif()
      message(FATAL_ERROR "QUENLIT_UPDATE_PUBLIC_KEY: \"${key}\" ${what}; a minisign public key is 42 bytes "
                          "(56 base64 characters, the second line of its .pub file)")
    endif()
    if(NOT key MATCHES "^RW[QRST]")
      message(FATAL_ERROR "QUENLIT_UPDATE_PUBLIC_KEY: \"${key}\" does not start with the bytes \"Ed\"; it is not "
                          "a minisign Ed25519 public key (a secret key or a signature line, perhaps)")
    endif()
    list(FIND checked "${key}" seen)
    if(NOT seen EQUAL -1)
      message(FATAL_ERROR "QUENLIT_UPDATE_PUBLIC_KEY: \"${key}\" is given twice; each key counts once")
    endif()
    _quenlit_ed25519_part("${key}" part)
    list(FIND parts "${part}" seen)
    if(NOT seen EQUAL -1)
      list(GET checked ${seen} other)
      message(FATAL_ERROR "QUENLIT_UPDATE_PUBLIC_KEY: \"${key}\" holds the same Ed25519 key as \"${other}\" under "
                          "another key ID; each key counts once")
    endif()
    list(APPEND checked "${key}")
    list(APPEND parts "${part}")
  endforeach()
  list(LENGTH checked count)
  if(count GREATER 16)
    message(FATAL_ERROR "QUENLIT_UPDATE_PUBLIC_KEY holds ${count} keys; a set has at most 16")
  endif()
  set(${out_var} "${checked}" PARENT_SCOPE)
endfunction()

# Stops the configure step at a whole number written with leading zeros:
# the compiler would read "010" as octal 8, and CMake's comparisons as 10.
function(quenlit_check_no_leading_zeros setting value)
  if(value MATCHES "^0[0-9]")
    message(FATAL_ERROR "${setting} is \"${value}\": write the number without leading zeros")
  endif()
endfunction()

# Checks QUENLIT_KEY_THRESHOLD against the number of checked keys: how many
# of them must sign, from 1 to their number.
function(quenlit_check_key_threshold threshold keys)
  list(LENGTH keys count)
  if(count EQUAL 0)
    return()
  endif()
  quenlit_check_no_leading_zeros(QUENLIT_KEY_THRESHOLD "${threshold}")
  if(NOT threshold MATCHES "^[0-9]+$" OR threshold LESS 1 OR threshold GREATER count)
    message(FATAL_ERROR "QUENLIT_KEY_THRESHOLD is \"${threshold}\": how many of the ${count} key(s) of "
                        "QUENLIT_UPDATE_PUBLIC_KEY must sign, a whole number from 1 to ${count}")
  endif()
endfunction()

# Checks QUENLIT_KEY_SET_VERSION for a verified build: the version of the
# publisher's key sets that the built-in keys are, a whole number from 1 to
# 18446744073709551615 (the largest a key file may name), compared as text
# of equal length beyond what CMake's numbers hold.
function(quenlit_check_key_set_version version keys)
  list(LENGTH keys count)
  if(count EQUAL 0)
    return()
  endif()
  quenlit_check_no_leading_zeros(QUENLIT_KEY_SET_VERSION "${version}")
  string(LENGTH "${version}" length)
  set(largest "18446744073709551615")
  if(NOT version MATCHES "^[1-9][0-9]*$" OR length GREATER 20 OR (length EQUAL 20 AND version STRGREATER largest))
    message(FATAL_ERROR "QUENLIT_KEY_SET_VERSION is \"${version}\": which version of the key sets (keys-<N>.txt) "
                        "the keys of QUENLIT_UPDATE_PUBLIC_KEY are, a whole number from 1 to ${largest} "
                        "(1: the first set)")
  endif()
endfunction()

# The second line of a minisign .pub file.
function(quenlit_read_public_key file out_var)
  file(STRINGS "${file}" lines LIMIT_COUNT 2)
  list(LENGTH lines count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "${file} is not a minisign public key file")
  endif()
  list(GET lines 1 key)
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()
