# Whether a layer of the library sees a header: compiles a file holding
# nothing but the include, with the include directories the layer is
# compiled with, and checks the outcome.
#
#   -DCOMPILER=<compiler> -DSTANDARD=<-std=...> -DINCLUDES=<dir|dir|...>
#   -DHEADER=<name as included> -DEXPECT=VISIBLE|HIDDEN -DWORK=<scratch dir>
#
# HIDDEN passes only when the compiler fails because it cannot find that
# very header, so that an unrelated error does not pass for a refusal.
foreach(var COMPILER STANDARD INCLUDES HEADER EXPECT WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_include: ${var} not set")
  endif()
endforeach()

string(MAKE_C_IDENTIFIER "${HEADER}" stem)
file(MAKE_DIRECTORY "${WORK}")
set(source "${WORK}/${stem}.${EXPECT}.c")
if(NOT STANDARD MATCHES "^-std=c[0-9]")
  set(source "${source}pp")
endif()
file(WRITE "${source}" "#include \"${HEADER}\"\n")

string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags)
foreach(dir ${dirs})
  list(APPEND flags "-I${dir}")
endforeach()
execute_process(COMMAND ${COMPILER} ${STANDARD} -fsyntax-only ${flags} "${source}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)

if(EXPECT STREQUAL "VISIBLE")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile here but does not:\n${out}")
  endif()
elseif(EXPECT STREQUAL "HIDDEN")
  string(REPLACE "." "\\." pattern "${HEADER}")
  if(rc EQUAL 0)
    message(FATAL_ERROR "${HEADER} should not be reachable here, but it compiles")
  elseif(NOT out MATCHES "${pattern}.*(No such file|not found)")
    message(FATAL_ERROR "${HEADER} failed for another reason than not being found:\n${out}")
  endif()
else()
  message(FATAL_ERROR "check_include: EXPECT must be VISIBLE or HIDDEN")
endif()
