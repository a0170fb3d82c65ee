# Writes the build's version file; run at every build so the source revision stays current.
# Inputs: SRC, OUT, NOTIFY_VERSION, NOTIFY_BUILD_TYPE, NOTIFY_COMPILER. configure_file leaves
# OUT untouched when nothing changed, so an unchanged revision recompiles nothing.
execute_process(COMMAND git -C ${SRC} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE NOTIFY_COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc ERROR_QUIET)
if(NOT rc EQUAL 0 OR NOTIFY_COMMIT STREQUAL "")
  set(NOTIFY_COMMIT unknown)
else()
  execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT dirty STREQUAL "")
    string(APPEND NOTIFY_COMMIT "-dirty")
  endif()
endif()
configure_file(${SRC}/src/cli/version.cpp.in ${OUT} @ONLY)
