# cmake -DSTAGES="a;b;..." -DABOVE="x;y" -DRUNNER_CALLERS="x;y" -DSTAMP=file
#       -P check_stage_includes.cmake
# (run in torvy/cli/lint). Fails on every include of a later stage, or of a
# module above the stages, from a stage's sources and headers in its folder
# and below (its fuzzers too), on every include of a test helper
# ("_testing.h") from them, on every use of a runner's field from the
# library sources of RUNNER_CALLERS, and on every write to a session
# context's field from the library sources after the context stage; tests,
# benchmarks and demos may reach what their executables link.
cmake_minimum_required(VERSION 3.25)

set(later ${STAGES} ${ABOVE})
set(faults "")
foreach(stage ${STAGES})
  list(REMOVE_ITEM later ${stage})
  file(GLOB_RECURSE files RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${stage}/*.h" "${stage}/*.cc")
  foreach(file ${files})
    if(file MATCHES "_(test|benchmark|demo)\\.cc$|/testdata/")
      continue()
    endif()
    file(STRINGS "${file}" includes REGEX "^#include \"torvy/cli/lint/[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"torvy/cli/lint/([a-z_]+)/.*" "\\1" target "${line}")
      if(target IN_LIST later)
        string(APPEND faults "\n  torvy/cli/lint/${file}: ${line} (${target} comes after ${stage})")
      elseif(line MATCHES "_testing\\.h\"" AND NOT file MATCHES "_testing\\.h$")
        string(APPEND faults "\n  torvy/cli/lint/${file}: ${line} (a test helper)")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "A lint stage includes a later one:${faults}")
endif()

# The modules above the stages talk to a session's runner through its calls
# only: a field of it (a name ending in "_") named there is refused, and so
# is a test helper, the runner's test peer among them.
foreach(module ${RUNNER_CALLERS})
  file(GLOB files RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${module}/*.h" "${module}/*.cc")
  foreach(file ${files})
    if(file MATCHES "_(test|benchmark|demo)\\.cc$|_testing\\.h$")
      continue()
    endif()
    file(STRINGS "${file}" uses REGEX "runner_?(\\.|->)[a-z_]+_([^a-z_(]|$)|^#include \"[^\"]*_testing\\.h\"")
    foreach(line ${uses})
      string(STRIP "${line}" line)
      string(APPEND faults "\n  torvy/cli/lint/${file}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "A module reaches past the runner's calls:${faults}")
endif()
# A session's context is built by its own stage and only read after: the
# stages after it, and the modules above, never assign to a field of it
# (a name ending in "_" reached through a name that says session).
set(after_context ${STAGES})
list(FIND after_context context at)
math(EXPR at "${at} + 1")
list(SUBLIST after_context ${at} -1 after_context)
foreach(module ${after_context} ${ABOVE})
  file(GLOB_RECURSE files RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${module}/*.h" "${module}/*.cc")
  foreach(file ${files})
    if(file MATCHES "_(test|benchmark|demo)\\.cc$|_testing\\.h$|/testdata/")
      continue()
    endif()
    file(STRINGS "${file}" writes REGEX "session[a-z_]*(\\(\\))?(\\.|->)[a-z_]+_ *(=[^=]|\\.(emplace[a-z_]*|try_emplace|reset|push_back|pop_back|insert|erase|clear|swap|assign|Set|Unset)\\()")
    foreach(line ${writes})
      string(STRIP "${line}" line)
      string(APPEND faults "\n  torvy/cli/lint/${file}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "A module writes a session context's fields:${faults}")
endif()
file(TOUCH "${STAMP}")
