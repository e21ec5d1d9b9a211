# The library's sources reach another layer's headers only through the
# include directories their layer is given: an include by a relative path
# out of the source's own directory ("../drivers/qrst.h") would get past
# them, so none may exist.
#   -DLIBRARY=<the library directory>
file(GLOB_RECURSE files "${LIBRARY}/*.h" "${LIBRARY}/*.cpp" "${LIBRARY}/*.c")
set(found)
foreach(file ${files})
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
  foreach(line ${lines})
    file(RELATIVE_PATH rel "${LIBRARY}" "${file}")
    list(APPEND found "${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n" text)
  message(FATAL_ERROR "includes by relative path out of a layer:\n${text}")
endif()
