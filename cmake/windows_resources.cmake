# Resources of the Windows programs: an application manifest (how the
# program means to run: execution level, Windows versions it knows) and the
# version information shown in the file's properties. Compiled by the
# MinGW toolchain's windres.

set(QUENLIT_VERSION_TEXT "1.1b")
set(QUENLIT_VERSION_NUMBERS 1 1 0 0)
set(QUENLIT_EXECUTION_LEVELS asInvoker highestAvailable requireAdministrator)

# Stops the configure step for a level Windows does not know.
function(quenlit_check_execution_level level)
  if(NOT level IN_LIST QUENLIT_EXECUTION_LEVELS)
    message(FATAL_ERROR "QUENLIT_EXECUTION_LEVEL is \"${level}\"; it must be one of: "
                        "asInvoker, highestAvailable, requireAdministrator")
  endif()
endfunction()

# Gives `target` (a Windows program) its manifest with `level` and its
# version information with `description`.
function(quenlit_add_windows_resources target description level)
  quenlit_check_execution_level("${level}")
  set(QUENLIT_RESOURCE_LEVEL "${level}")
  set(QUENLIT_RESOURCE_DESCRIPTION "${description}")
  set(QUENLIT_RESOURCE_FILE_NAME "${target}.exe")
  set(QUENLIT_RESOURCE_INTERNAL_NAME "${target}")
  list(JOIN QUENLIT_VERSION_NUMBERS "," QUENLIT_RESOURCE_VERSION_COMMAS)
  list(JOIN QUENLIT_VERSION_NUMBERS "." QUENLIT_RESOURCE_VERSION_DOTS)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(QUENLIT_RESOURCE_MANIFEST "${dir}/${target}.manifest")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/resources/program.manifest.in ${QUENLIT_RESOURCE_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/resources/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS ${QUENLIT_RESOURCE_MANIFEST})
endfunction()
