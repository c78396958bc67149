# The configure-time check of QUENLIT_UPDATE_PUBLIC_KEY and of the settings
# that go with it (QUENLIT_KEY_THRESHOLD, QUENLIT_KEY_SET_VERSION): a table of settings,
# each checked in a process of its own (a bad key ends the process that
# checks it), and one real configure of the project with a bad key.
#
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch folder> -DGENERATOR=<generator>
#         -DC_COMPILER=<cc> -DCXX_COMPILER=<c++> -P public_key_setting.cmake

if(DEFINED CASE_FILE)
  # One case: the setting is in the file, as a ";" would split an argument.
  include(${SOURCE_DIR}/cmake/public_keys.cmake)
  file(READ "${CASE_FILE}" keys)
  quenlit_check_public_keys("${keys}" checked)
  if(DEFINED THRESHOLD)
    quenlit_check_key_threshold("${THRESHOLD}" "${checked}")
  endif()
  if(DEFINED KEY_SET_VERSION)
    quenlit_check_key_set_version("${KEY_SET_VERSION}" "${checked}")
  endif()
  list(LENGTH checked count)
  message(STATUS "accepted ${count}: ${checked}")
  return()
endif()

set(key_a "RWShZiUHVng2bnfbAHfe2KxKqqgYMSsAVFY+jJ5aFZ+A+DEbgs22N5A4")
set(key_b "RWTEyhKoJvLu/1k4GKHEseti1ZiazlJe784NFVkksmP+BpMs8ROjxJGL")
# Key a's Ed25519 key under other key IDs (all eight bytes new; only the
# last, whose bits share a character with the key's first byte), and
# another key under key a's ID (the first byte's top bit flipped).
set(a_new_id "RWQBAgMEBQYHCHfbAHfe2KxKqqgYMSsAVFY+jJ5aFZ+A+DEbgs22N5A4")
set(a_last_id_byte "RWShZiUHVng2kXfbAHfe2KxKqqgYMSsAVFY+jJ5aFZ+A+DEbgs22N5A4")
set(not_a_same_id "RWShZiUHVng2bvfbAHfe2KxKqqgYMSsAVFY+jJ5aFZ+A+DEbgs22N5A4")
# A signature's record line: base64 of 74 bytes starting with "ED".
set(record "RUShZiUHVng2blF2sQYu6xQhSne6DnV7yh86uLQQvRNDdx/XkDaHsEi4uxrbSqqtLugI6Cy1RETVAN5A5AbpCihu2DgBqtgRiwo=")
string(SUBSTRING "${key_a}" 0 55 short)
string(SUBSTRING "${key_a}" 3 53 tail)
# Seventeen keys of the right form: "RWS", fifty-one A and two digits.
string(REPEAT "A" 51 filler)
set(seventeen "")
foreach(i RANGE 10 26)
  string(APPEND seventeen "RWS${filler}${i},")
endforeach()
string(REGEX REPLACE ",[^,]*,$" "" sixteen "${seventeen}")
string(REGEX REPLACE ",$" "" seventeen "${seventeen}")
# A case is keys|expected, or keys|threshold|expected; a threshold "vN"
# gives the key set version N instead.
set(cases
  "${key_a}|accepted 1: ${key_a}"
  "${key_a},${key_b}|accepted 2: ${key_a},${key_b}"
  " ${key_a} , ${key_b} |accepted 2: ${key_a},${key_b}"
  "|accepted 0: "
  "${key_a},|holds an empty key"
  "${key_a},,${key_b}|holds an empty key"
  "${short}|has 55 characters"
  "${key_a}AAAA|decodes to 45 bytes"
  "${short}=|decodes to 41 bytes"
  "${record}|decodes to 74 bytes"
  "RUS${tail}|does not start with the bytes \"Ed\""
  "RWU${tail}|does not start with the bytes \"Ed\""
  "untrusted comment: minisign public key|is not base64 text"
  "${key_a} ${key_b}|is not base64 text"
  "${key_a}&${key_b}|accepted 2: ${key_a},${key_b}"
  " ${key_a} & ${key_b},${key_b}|is given twice"
  "${key_a},${key_a}|is given twice"
  "${key_a},${key_b},${a_new_id}|\"${a_new_id}\" holds the same Ed25519 key as \"${key_a}\" under another key ID"
  "${a_last_id_byte},${key_a}|holds the same Ed25519 key as \"${a_last_id_byte}\""
  "${key_a},${not_a_same_id}|accepted 2"
  "${sixteen}|accepted 16"
  "${seventeen}|holds 17 keys"
  "${key_a},${key_b}|2|accepted 2"
  "${key_a},${key_b}|1|accepted 2"
  "${key_a},${key_b}|0|QUENLIT_KEY_THRESHOLD is \"0\""
  "${key_a},${key_b}|3|from 1 to 2"
  "${key_a}|two|QUENLIT_KEY_THRESHOLD is \"two\""
  "${key_a},${key_b}|02|QUENLIT_KEY_THRESHOLD is \"02\": write the number without leading zeros"
  "${sixteen}|010|QUENLIT_KEY_THRESHOLD is \"010\": write the number without leading zeros"
  "${key_a},${key_b}|00|QUENLIT_KEY_THRESHOLD is \"00\": write the number without leading zeros"
  "|7|accepted 0"
  "${key_a}|v1|accepted 1"
  "${key_a}|v3|accepted 1"
  "${key_a}|v18446744073709551615|accepted 1"
  "${key_a}|v18446744073709551616|QUENLIT_KEY_SET_VERSION is \"18446744073709551616\""
  "${key_a}|v99999999999999999999|QUENLIT_KEY_SET_VERSION is"
  "${key_a}|v100000000000000000000|QUENLIT_KEY_SET_VERSION is"
  "${key_a}|v0|QUENLIT_KEY_SET_VERSION is \"0\""
  "${key_a}|v03|QUENLIT_KEY_SET_VERSION is \"03\": write the number without leading zeros"
  "${key_a}|v-1|QUENLIT_KEY_SET_VERSION is"
  "${key_a}|vthree|QUENLIT_KEY_SET_VERSION is"
  "|vthree|accepted 0"
)
file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures 0)
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} keys)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${entry}" ${after} -1 wanted)
  set(threshold_argument "")
  string(FIND "${wanted}" "|" bar)
  if(NOT bar EQUAL -1)
    string(SUBSTRING "${wanted}" 0 ${bar} threshold)
    if(threshold MATCHES "^v(.*)$")
      set(threshold_argument "-DKEY_SET_VERSION=${CMAKE_MATCH_1}")
    else()
      set(threshold_argument "-DTHRESHOLD=${threshold}")
    endif()
    math(EXPR after "${bar} + 1")
    string(SUBSTRING "${wanted}" ${after} -1 wanted)
  endif()
  # "," in the table stands for the ";" between keys, which would split it,
  # and "&" for a ",".
  string(REPLACE "," ";" keys "${keys}")
  string(REPLACE "," ";" wanted "${wanted}")
  string(REPLACE "&" "," keys "${keys}")
  file(WRITE "${WORK_DIR}/case.txt" "${keys}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SOURCE_DIR} -DCASE_FILE=${WORK_DIR}/case.txt
                          ${threshold_argument} -P ${CMAKE_CURRENT_LIST_FILE}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \n]+" " " said "${out} ${err}")
  string(REGEX REPLACE "[ \n]+" " " wanted_flat "${wanted}")
  string(FIND "${said}" "${wanted_flat}" found)
  if(wanted MATCHES "^accepted")
    set(should_pass TRUE)
  else()
    set(should_pass FALSE)
  endif()
  if(found EQUAL -1 OR (should_pass AND NOT result EQUAL 0) OR (NOT should_pass AND result EQUAL 0))
    message("FAIL \"${keys}\": exit ${result}, expected \"${wanted}\" in: ${said}")
    math(EXPR failures "${failures} + 1")
  else()
    message("ok \"${keys}\"")
  endif()
endforeach()

# The check is part of configuring the project: a bad key stops it there.
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/configure -G ${GENERATOR}
                        -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DQUENLIT_BUILD_TESTS=OFF
                        "-DQUENLIT_UPDATE_PUBLIC_KEY=${record}"
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0 OR NOT err MATCHES "QUENLIT_UPDATE_PUBLIC_KEY")
  message("FAIL the configure step with a bad key: exit ${result}: ${err}")
  math(EXPR failures "${failures} + 1")
else()
  message("ok the configure step stops at a bad key")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} failed")
endif()
