# Helpers that turn a directory under torvy/ into one module: a library, its
# test executable and, optionally, a benchmark executable. Target names come
# from the directory path (torvy/base/files -> torvy_base_files).

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/TestCosts.cmake)

# Tests never reach the real backend, error-tracking, analytics, feature-flag,
# code-host or object-store services, nor ask a name server for their hosts:
# their settings point at a closed port on the loopback address unless a test
# starts a server of its own. Keep in step with scripts/loopback_services.py.
set(TORVY_LOOPBACK_SERVICES
    "TORVY_ERROR_REPORTING_DSN_PROD=http://0123456789abcdef0123456789abcdef@127.0.0.1:1/1000001"
    "TORVY_ERROR_REPORTING_DSN_DEV=http://0123456789abcdef0123456789abcdef@127.0.0.1:1/1000002"
    "TORVY_FEATURE_FLAG_URL=http://127.0.0.1:1"
    "TORVY_SEGMENT_URL=http://127.0.0.1:1/v1"
    "TORVY_MIXPANEL_URL=http://127.0.0.1:1"
    "TORVY_API_ADDRESS=127.0.0.1:1"
    "TORVY_GITHUB_API_URL=http://127.0.0.1:1"
    "TORVY_RELEASE_URL=http://127.0.0.1:1/releases/"
    "AWS_ENDPOINT_URL=http://127.0.0.1:1")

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
#   BENCHMARK_DEPS ...
#   [COLD])                  the library is on no hot path (see below)
#
# A COLD library's code waits on the network, the disk, other processes or
# the user, or runs once per command: it is compiled at
# TORVY_COLD_OPTIMIZATION, which takes a sixth to a fifth off its compile
# time. Parsers, hold-the-line, the configuration and what start-up runs stay
# at the build type's level.
function(torvy_module)
  cmake_parse_arguments(M "COLD" "NAME"
    "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS;BENCHMARKS;BENCHMARK_DEPS" ${ARGN})
  if(NOT M_NAME)
    torvy_module_name(M_NAME)
  endif()
  # Dependencies point down: the base layer knows nothing of the program.
  if(M_NAME MATCHES "^torvy_base")
    foreach(dep ${M_DEPS} ${M_PRIVATE_DEPS} ${M_TEST_DEPS} ${M_BENCHMARK_DEPS})
      if(dep MATCHES "^torvy_cli")
        message(FATAL_ERROR "${M_NAME} depends on ${dep}: base must not know cli")
      endif()
    endforeach()
  endif()

  if(M_SOURCES)
    add_library(${M_NAME} STATIC ${M_SOURCES})
    target_link_libraries(${M_NAME} PUBLIC torvy_options ${M_DEPS}
                          PRIVATE ${M_PRIVATE_DEPS})
    target_compile_options(${M_NAME} PRIVATE ${TORVY_WARNINGS})
    if(M_COLD)
      target_compile_options(${M_NAME} PRIVATE ${TORVY_COLD_OPTIMIZATION})
    endif()
    if(TORVY_LIBRARY_PCH)
      # The precompiled header's flags, so that GCC accepts it.
      target_compile_options(${M_NAME} PRIVATE ${TORVY_LIBRARY_COMPILE_OPTIONS})
      target_link_libraries(${M_NAME} PRIVATE spdlog::spdlog)
      if(M_COLD)
        target_precompile_headers(${M_NAME} REUSE_FROM torvy_library_cold_pch)
      else()
        target_precompile_headers(${M_NAME} REUSE_FROM torvy_library_hot_pch)
      endif()
    endif()
    # Most of a library file's compile time goes to the headers it shares
    # with the others; in batches they are parsed once per batch.
    set_target_properties(${M_NAME} PROPERTIES
      UNITY_BUILD ${TORVY_UNITY_BUILD}
      UNITY_BUILD_BATCH_SIZE ${TORVY_UNITY_BUILD_BATCH_SIZE})
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE torvy_options ${M_DEPS})
  endif()

  if(M_TESTS AND TORVY_BUILD_TESTS)
    add_executable(${M_NAME}_test ${M_TESTS})
    target_link_libraries(${M_NAME}_test PRIVATE ${M_NAME} ${M_TEST_DEPS}
                          torvy_test_main)
    target_compile_options(${M_NAME}_test PRIVATE ${TORVY_WARNINGS})
    torvy_leaf_target(${M_NAME}_test)
    torvy_test_only_target(${M_NAME}_test)
    if(TORVY_PCH)
      target_precompile_headers(${M_NAME}_test REUSE_FROM torvy_test_pch)
    endif()
    # Each test's temporary files stay apart from every other process's.
    add_test(NAME ${M_NAME}_test
             COMMAND ${TORVY_IN_FRESH_TMPDIR} $<TARGET_FILE:${M_NAME}_test>
             WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    set(test_tmp "${TORVY_TEST_TMP_ROOT}/${M_NAME}_test")
    set_tests_properties(${M_NAME}_test PROPERTIES
      LABELS unit
      ENVIRONMENT "TORVY_SOURCE_DIR=${PROJECT_SOURCE_DIR};TORVY_BINARY_DIR=${PROJECT_BINARY_DIR};TMPDIR=${test_tmp};${TORVY_LOOPBACK_SERVICES};${TORVY_TEST_ENVIRONMENT}")
    torvy_test_cost(${M_NAME}_test 0)
  endif()

  # Benchmarks are not part of the default build, which tests need: a clean
  # build skips a twentieth of its compile work. `benchmarks` builds them all.
  if(M_BENCHMARKS AND TORVY_BUILD_BENCHMARKS)
    add_executable(${M_NAME}_benchmark EXCLUDE_FROM_ALL ${M_BENCHMARKS})
    add_dependencies(benchmarks ${M_NAME}_benchmark)
    target_link_libraries(${M_NAME}_benchmark PRIVATE ${M_NAME}
                          ${M_BENCHMARK_DEPS} benchmark::benchmark_main)
    target_compile_options(${M_NAME}_benchmark PRIVATE ${TORVY_WARNINGS})
    torvy_leaf_target(${M_NAME}_benchmark)
  endif()
endfunction()

# torvy_test_program(<name> TEST <test> DEFINE <macro> SOURCES a.cc ...
#                    DEPS target ...)
# A program that <test> runs, built before it and beside it: <macro> holds
# its file name, which the test finds with TestProgramPath()
# (torvy/base/process/test_program.h). A path would make the test's compile
# command, and so ccache's key, differ in every checkout.
function(torvy_test_program name)
  cmake_parse_arguments(T "" "TEST;DEFINE" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS})
  target_compile_options(${name} PRIVATE ${TORVY_WARNINGS})
  torvy_test_only_target(${name})
  add_dependencies(${T_TEST} ${name})
  target_link_libraries(${T_TEST} PRIVATE torvy_base_process)
  target_compile_definitions(${T_TEST} PRIVATE
    ${T_DEFINE}="$<TARGET_FILE_NAME:${name}>")
endfunction()

# torvy_test_only_target(target): the unit tests' optimisation and debug
# options for a target only tests run (their executables and the programs
# they start), after those of the build type.
function(torvy_test_only_target target)
  target_compile_options(${target} PRIVATE ${TORVY_TEST_OPTIMIZATION}
                         ${TORVY_TEST_DEBUG_OPTIONS})
endfunction()

# torvy_leaf_target(target): build settings of an executable that nothing
# else links (tests, benchmarks, demos): a unity build when TORVY_UNITY_BUILD
# is on, and line tables only as debug information, which compile and link
# far faster than full variable and type information.
function(torvy_leaf_target target)
  set(unity ${TORVY_UNITY_BUILD})
  foreach(module ${TORVY_UNITY_BUILD_EXCLUDE})
    if(target MATCHES "^${module}_(test|benchmark)$")
      set(unity OFF)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ${unity}
    UNITY_BUILD_BATCH_SIZE ${TORVY_UNITY_BUILD_TEST_BATCH_SIZE})
  target_compile_options(${target} PRIVATE ${TORVY_LEAF_COMPILE_OPTIONS})
endfunction()

# torvy_proto_library(
#   [NAME name]          default: derived from the directory, suffixed _proto
#   PROTOS a.proto ...   paths relative to the current directory
#   DEPS target ...      proto libraries whose files these import
#   [GRPC]               also generate service code
#   [COLD])              messages of no hot path: compiled at the cold level
# Generated files land under the build tree at the same path as the .proto,
# so `import "torvy/proto/v1/x.proto"` and `#include "torvy/proto/v1/x.pb.h"`
# both work.
function(torvy_proto_library)
  cmake_parse_arguments(P "GRPC;COLD" "NAME" "PROTOS;DEPS" ${ARGN})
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
    # A file built for size is on no hot path by its own word, a COLD
    # library's by its caller's, and service stubs wait on the network: all
    # compile at the cold level, a third faster.
    file(STRINGS "${abs}" for_size REGEX "^option optimize_for = CODE_SIZE;")
    # Read again when the file changes, so that the level follows it.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${abs}")
    if(for_size OR P_COLD)
      set_source_files_properties("${out_root}/${stem}.pb.cc" PROPERTIES
        COMPILE_OPTIONS "${TORVY_COLD_OPTIMIZATION}")
    endif()
    if(P_GRPC)
      set_source_files_properties("${out_root}/${stem}.grpc.pb.cc" PROPERTIES
        COMPILE_OPTIONS "${TORVY_COLD_OPTIMIZATION}")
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
  # The headers protobuf's (and gRPC's) generated code includes are most of
  # a generated file's compile time; they are precompiled once (CMakeLists.txt).
  if(TORVY_PCH)
    if(P_GRPC)
      target_precompile_headers(${P_NAME} REUSE_FROM torvy_grpc_pch)
    else()
      target_precompile_headers(${P_NAME} REUSE_FROM torvy_proto_pch)
    endif()
  endif()
endfunction()

# torvy_embed_files(
#   NAME target          the library to create
#   NAMESPACE ns         C++ namespace of the constants, e.g. torvy::cli::config::data
#   FILES a b ...        data files, relative to the current directory
#   [KEYS ka kb ...])    their keys in kFiles; default: each file's base name
# Generates <target>.h/.cc with one `std::string_view` constant per file,
# named from its key (default_torvy.yaml -> kDefaultTorvyYaml), and
# `kFiles`, a std::map from key to text. The texts are char arrays written
# as numbers, so any byte survives; the header is included as
# "<directory of the current source dir>/<target>.h".
function(torvy_embed_files)
  cmake_parse_arguments(E "" "NAME;NAMESPACE" "FILES;KEYS" ${ARGN})
  if(NOT E_NAME OR NOT E_NAMESPACE OR NOT E_FILES)
    message(FATAL_ERROR "torvy_embed_files needs NAME, NAMESPACE and FILES")
  endif()
  if(NOT E_KEYS)
    foreach(file ${E_FILES})
      get_filename_component(key "${file}" NAME)
      list(APPEND E_KEYS "${key}")
    endforeach()
  endif()
  list(LENGTH E_FILES file_count)
  list(LENGTH E_KEYS key_count)
  if(NOT file_count EQUAL key_count)
    message(FATAL_ERROR "torvy_embed_files(${E_NAME}): ${file_count} FILES but ${key_count} KEYS")
  endif()

  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out_dir "${PROJECT_BINARY_DIR}/gen/${rel}")
  set(header "${out_dir}/${E_NAME}.h")
  set(source "${out_dir}/${E_NAME}.cc")
  set(abs_files)
  foreach(file ${E_FILES})
    get_filename_component(abs "${file}" ABSOLUTE)
    list(APPEND abs_files "${abs}")
  endforeach()
  # Lists travel to the script joined by "|", which no file name here holds.
  string(REPLACE ";" "|" files_arg "${abs_files}")
  string(REPLACE ";" "|" keys_arg "${E_KEYS}")
  add_custom_command(
    OUTPUT "${header}" "${source}"
    COMMAND ${CMAKE_COMMAND} -DTORVY_EMBED_RUN=1
            "-DTORVY_EMBED_NAMESPACE=${E_NAMESPACE}"
            "-DTORVY_EMBED_FILES=${files_arg}"
            "-DTORVY_EMBED_KEYS=${keys_arg}"
            "-DTORVY_EMBED_HEADER=${header}"
            "-DTORVY_EMBED_SOURCE=${source}"
            "-DTORVY_EMBED_INCLUDE=${rel}/${E_NAME}.h"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    DEPENDS ${abs_files} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
    COMMENT "embed ${rel}"
    VERBATIM)
  add_library(${E_NAME} STATIC "${source}" "${header}")
  target_include_directories(${E_NAME} PUBLIC "${PROJECT_BINARY_DIR}/gen")
  target_link_libraries(${E_NAME} PUBLIC torvy_options)
  target_compile_options(${E_NAME} PRIVATE ${TORVY_WARNINGS})
endfunction()

# The identifier of a key: "k" and its words capitalised
# (".gitignore" -> kGitignore, "aws_roots.pem" -> kAwsRootsPem).
function(torvy_embed_identifier key out)
  string(REGEX REPLACE "[^A-Za-z0-9]+" ";" words "${key}")
  set(id "k")
  foreach(word ${words})
    string(SUBSTRING "${word}" 0 1 first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(TOLOWER "${rest}" rest)
    string(APPEND id "${first}${rest}")
  endforeach()
  set(${out} "${id}" PARENT_SCOPE)
endfunction()

# Script mode: writes the header and source of one data set.
function(torvy_embed_generate)
  string(REPLACE "|" ";" files "${TORVY_EMBED_FILES}")
  string(REPLACE "|" ";" keys "${TORVY_EMBED_KEYS}")
  set(decls "")
  set(defs "")
  set(entries "")
  list(LENGTH files count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET files ${i} file)
    list(GET keys ${i} key)
    torvy_embed_identifier("${key}" id)
    file(READ "${file}" hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR size "${hex_length} / 2")
    # Character literals, not numbers: bytes above 0x7f would narrow.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND decls "// The bytes of \"${key}\".\nextern const std::string_view ${id};\n")
    string(APPEND defs "namespace {\nconstexpr char ${id}Data[] = {\n    ${bytes}'\\0'};\n}  // namespace\nconstinit const std::string_view ${id}(${id}Data, ${size});\n\n")
    string(APPEND entries "        {\"${key}\", std::string_view(${id}Data, ${size})},\n")
  endforeach()
  set(guard_comment "// Generated by torvy_embed_files; do not edit.")
  file(WRITE "${TORVY_EMBED_HEADER}.tmp"
"${guard_comment}
#pragma once

#include <string_view>

#include \"torvy/base/embedded_files.h\"

namespace ${TORVY_EMBED_NAMESPACE} {

${decls}
// Every text of the data set by key; constant-initialised, so readable from
// objects built before main.
extern const ::torvy::base::EmbeddedFiles kFiles;

}  // namespace ${TORVY_EMBED_NAMESPACE}
")
  file(WRITE "${TORVY_EMBED_SOURCE}.tmp"
"${guard_comment}
#include \"${TORVY_EMBED_INCLUDE}\"

#include <array>

namespace ${TORVY_EMBED_NAMESPACE} {

${defs}namespace {
constexpr auto kEntries = ::torvy::base::SortedEmbeddedEntries(
    std::array<::torvy::base::EmbeddedFiles::value_type, ${count}>{{
${entries}    }});
}  // namespace

constinit const ::torvy::base::EmbeddedFiles kFiles(kEntries);

}  // namespace ${TORVY_EMBED_NAMESPACE}
")
  # Rewrite only on change, so dependents do not rebuild needlessly.
  file(COPY_FILE "${TORVY_EMBED_HEADER}.tmp" "${TORVY_EMBED_HEADER}" ONLY_IF_DIFFERENT)
  file(COPY_FILE "${TORVY_EMBED_SOURCE}.tmp" "${TORVY_EMBED_SOURCE}" ONLY_IF_DIFFERENT)
  file(REMOVE "${TORVY_EMBED_HEADER}.tmp" "${TORVY_EMBED_SOURCE}.tmp")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND TORVY_EMBED_RUN)
  torvy_embed_generate()
endif()
