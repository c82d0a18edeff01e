# cmake -DSTAGES="a;b;..." -DABOVE="x;y" -DRUNNER_CALLERS="x;y" -DSTAMP=file
#       -P check_stage_includes.cmake
# (run in torvy/cli/lint). Fails on every include of a later stage, or of a
# module above the stages, from a stage's library sources and headers, and
# on every use of a runner's field from the library sources of
# RUNNER_CALLERS; tests, benchmarks and demos may reach what their
# executables link.
cmake_minimum_required(VERSION 3.25)

set(later ${STAGES} ${ABOVE})
set(faults "")
foreach(stage ${STAGES})
  list(REMOVE_ITEM later ${stage})
  file(GLOB files RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${stage}/*.h" "${stage}/*.cc")
  foreach(file ${files})
    if(file MATCHES "_(test|benchmark|demo)\\.cc$")
      continue()
    endif()
    file(STRINGS "${file}" includes REGEX "^#include \"torvy/cli/lint/[a-z_]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"torvy/cli/lint/([a-z_]+)/.*" "\\1" target "${line}")
      if(target IN_LIST later)
        string(APPEND faults "\n  torvy/cli/lint/${file}: ${line} (${target} comes after ${stage})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "A lint stage includes a later one:${faults}")
endif()

# The modules above the stages talk to a session's runner through its calls
# only: a field of it (a name ending in "_") named there is refused.
foreach(module ${RUNNER_CALLERS})
  file(GLOB files RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${module}/*.h" "${module}/*.cc")
  foreach(file ${files})
    if(file MATCHES "_(test|benchmark|demo)\\.cc$|_testing\\.h$")
      continue()
    endif()
    file(STRINGS "${file}" uses REGEX "runner_?(\\.|->)[a-z_]+_([^a-z_(]|$)")
    foreach(line ${uses})
      string(STRIP "${line}" line)
      string(APPEND faults "\n  torvy/cli/lint/${file}: ${line}")
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "A module writes or reads the runner's fields:${faults}")
endif()
file(TOUCH "${STAMP}")
