# Fails when a file under the server includes with a path that walks up
# ("../"): that would reach a folder the layer's include links leave out.
file(GLOB_RECURSE files "${ROOT}/*.cpp" "${ROOT}/*.h")
set(bad "")
foreach(f ${files})
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
  foreach(l ${lines})
    list(APPEND bad "${f}: ${l}")
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "an include walks up out of its layer:\n${text}")
endif()
