# Everything above platform/ reaches the host only through the device
# interfaces: no C, POSIX or library header may appear there.
file(GLOB_RECURSE sources
  ${SOURCE_DIR}/picker/* ${SOURCE_DIR}/random/* ${SOURCE_DIR}/console/* ${SOURCE_DIR}/frame/*)
set(bad "")
foreach(file ${sources})
  file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line ${includes})
    if(line MATCHES "<[^>]*(\\.h|/)[^>]*>")
      string(APPEND bad "\n  ${file}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "host headers above the platform layer:${bad}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files above the platform layer include only standard C++ headers")
