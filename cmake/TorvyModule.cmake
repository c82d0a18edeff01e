# Helpers that turn a directory under torvy/ into one module: a library, its
# test executable and, optionally, a benchmark executable. Target names come
# from the directory path (torvy/base/files -> torvy_base_files).

include_guard(GLOBAL)

# torvy_module_name(<out-var>): the target name of the current directory.
function(torvy_module_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  string(REPLACE "-" "_" name "${name}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# torvy_module(
#   [NAME name]              default: derived from the directory
#   SOURCES a.cc ...         library sources (none makes an interface library)
#   DEPS target ...          public dependencies of the library
#   PRIVATE_DEPS target ...  dependencies only the library's sources need
#   TESTS a_test.cc ...      sources of <name>_test, run by ctest
#   TEST_DEPS target ...     extra dependencies of the tests
#   BENCHMARKS a_bench.cc    sources of <name>_benchmark (Google Benchmark)
#   BENCHMARK_DEPS ...)
function(torvy_module)
  cmake_parse_arguments(M "" "NAME"
    "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;BENCHMARKS;BENCHMARK_DEPS" ${ARGN})
  if(NOT M_NAME)
    torvy_module_name(M_NAME)
  endif()

  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_link_libraries(${M_NAME} PUBLIC torvy_options ${M_DEPS}
                          PRIVATE ${M_PRIVATE_DEPS})
    target_compile_options(${M_NAME} PRIVATE ${TORVY_WARNINGS})
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE torvy_options ${M_DEPS})
  endif()

  if(M_TESTS AND TORVY_BUILD_TESTS)
    add_executable(${M_NAME}_test ${M_TESTS})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS}
                          torvy_test_main)
    target_compile_options(${M_NAME}_test PRIVATE ${TORVY_WARNINGS})
    add_test(NAME ${M_NAME}_test COMMAND ${M_NAME}_test
             WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    set_tests_properties(${M_NAME}_test PROPERTIES
      LABELS unit
      ENVIRONMENT "TORVY_SOURCE_DIR=${PROJECT_SOURCE_DIR};TORVY_BINARY_DIR=${PROJECT_BINARY_DIR};${TORVY_TEST_ENVIRONMENT}")
  endif()

  if(M_BENCHMARKS AND TORVY_BUILD_BENCHMARKS)
    add_executable(${M_NAME}_benchmark ${M_BENCHMARKS})
    target_link_libraries(${M_NAME}_benchmark PRIVATE ${M_NAME}
                          ${M_BENCHMARK_DEPS} benchmark::benchmark_main)
    target_compile_options(${M_NAME}_benchmark PRIVATE ${TORVY_WARNINGS})
  endif()
endfunction()

# torvy_proto_library(
#   [NAME name]          default: derived from the directory, suffixed _proto
#   PROTOS a.proto ...   paths relative to the current directory
#   DEPS target ...      proto libraries whose files these import
#   [GRPC])              also generate service code
# Generated files land under the build tree at the same path as the .proto,
# so `import "torvy/proto/v1/x.proto"` and `#include "torvy/proto/v1/x.pb.h"`
# both work.
function(torvy_proto_library)
  cmake_parse_arguments(P "GRPC" "NAME" "PROTOS;DEPS" ${ARGN})
  if(NOT P_NAME)
    torvy_module_name(P_NAME)
    set(P_NAME "${P_NAME}_proto")
  endif()
  set(out_root "${PROJECT_BINARY_DIR}/gen")
  set(srcs)
  foreach(proto ${P_PROTOS})
    get_filename_component(abs "${proto}" ABSOLUTE)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    string(REGEX REPLACE "\\.proto$" "" stem "${rel}")
    set(outs "${out_root}/${stem}.pb.cc" "${out_root}/${stem}.pb.h")
    set(args "--cpp_out=${out_root}")
    if(P_GRPC)
      list(APPEND outs "${out_root}/${stem}.grpc.pb.cc" "${out_root}/${stem}.grpc.pb.h")
      list(APPEND args "--grpc_out=${out_root}"
           "--plugin=protoc-gen-grpc=${TORVY_GRPC_CPP_PLUGIN}")
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND ${CMAKE_COMMAND} -E make_directory "${out_root}"
      COMMAND ${TORVY_PROTOC} -I "${PROJECT_SOURCE_DIR}" ${args} "${rel}"
      DEPENDS "${abs}" ${TORVY_PROTOC}
      WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND srcs ${outs})
  endforeach()
  add_library(${P_NAME} STATIC ${srcs})
  target_include_directories(${P_NAME} PUBLIC "${out_root}")
  target_link_libraries(${P_NAME} PUBLIC protobuf::libprotobuf ${P_DEPS})
  if(P_GRPC)
    target_link_libraries(${P_NAME} PUBLIC TorvyDeps::grpcpp)
  endif()
  # Generated code is not ours to keep warning-free.
  target_compile_options(${P_NAME} PRIVATE -w)
endfunction()
