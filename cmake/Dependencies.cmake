# Every third-party library comes from Debian's -dev packages; scripts/setup
# installs them. Libraries without a CMake package config are wrapped as
# TorvyDeps::<name> imported targets from pkg-config.

include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

# The heavy C++ libraries (and what only they use) link from the static
# archives Debian ships: resolving symbols and relocating some 80 shared
# libraries made up most of the program's start-up time. OpenSSL and libssh2
# too: binding their symbols was over half of what the dynamic loader still
# did. libcurl, loaded on first use, brings its own shared copies; no object
# of one copy reaches the other.
# Sanitizer trees keep shared libraries, which their suppressions name.
if(TORVY_ASAN OR TORVY_TSAN)
  set(torvy_static_default OFF)
else()
  set(torvy_static_default ON)
endif()
option(TORVY_STATIC_DEPS "Link heavy libraries from their static archives"
       ${torvy_static_default})
set(TORVY_ARCHIVE_NAMES
    "^(absl_.*|acl|address_sorting|archive|boost_.*|bz2|cares|crypto|git2|gpr|grpc|grpc\\+\\+|http_parser|lz4|lzma|mbedcrypto|mbedtls|mbedx509|nettle|pcre2-8|protobuf|re2|ssh2|ssl|upb|xml2|yaml-cpp|z|zstd)$")

# torvy_archive_of(<out-var> <library name>): the path of lib<name>.a when
# TORVY_STATIC_DEPS is on and <name> is one to link statically; else empty.
function(torvy_archive_of out name)
  set(${out} "" PARENT_SCOPE)
  if(NOT TORVY_STATIC_DEPS OR NOT name MATCHES "${TORVY_ARCHIVE_NAMES}")
    return()
  endif()
  string(MAKE_C_IDENTIFIER "${name}" id)
  find_library(TORVY_ARCHIVE_${id} NAMES "lib${name}.a")
  if(TORVY_ARCHIVE_${id})
    set(${out} "${TORVY_ARCHIVE_${id}}" PARENT_SCOPE)
  endif()
endfunction()

# torvy_soname(<out-var> <path of libX.so>): the path of the library under
# its major-version name (libX.so.N), as the program loads it at run time.
function(torvy_soname out library)
  file(REAL_PATH "${library}" real)
  get_filename_component(dir "${real}" DIRECTORY)
  get_filename_component(name "${real}" NAME)
  if(NOT name MATCHES "^(lib[^/]*\\.so\\.[0-9]+)")
    message(FATAL_ERROR "No major version in the name of ${real}")
  endif()
  set(${out} "${dir}/${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(torvy_pkg_target name module)
  if(NOT TORVY_STATIC_DEPS)
    pkg_check_modules(_torvy_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
    add_library(TorvyDeps::${name} ALIAS PkgConfig::_torvy_${name})
    return()
  endif()
  pkg_check_modules(_torvy_${name} REQUIRED ${module})
  set(p _torvy_${name}_STATIC)
  set(libs)
  foreach(lib ${${p}_LIBRARIES})
    torvy_archive_of(archive "${lib}")
    if(archive)
      list(APPEND libs "${archive}")
    else()
      list(APPEND libs "${lib}")
    endif()
  endforeach()
  add_library(TorvyDeps::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(TorvyDeps::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${p}_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${p}_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${libs};Threads::Threads")
endfunction()

# torvy_link_archives(): points the imported targets of shared libraries
# that have a static twin at the archive, with the libraries the archive
# needs that the shared library brought along by itself.
function(torvy_link_archives)
  if(NOT TORVY_STATIC_DEPS)
    return()
  endif()
  get_property(targets DIRECTORY PROPERTY IMPORTED_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(SHARED|UNKNOWN)_LIBRARY$")
      continue()
    endif()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    if(NOT configs)
      set(configs "")
    endif()
    foreach(config "" ${configs})
      set(property IMPORTED_LOCATION)
      if(config)
        string(TOUPPER "_${config}" suffix)
        string(APPEND property "${suffix}")
      endif()
      get_target_property(location ${target} ${property})
      if(location MATCHES "/lib([^/]+)\\.so(\\.[0-9.]+)?$")
        torvy_archive_of(archive "${CMAKE_MATCH_1}")
        if(archive)
          set_target_properties(${target} PROPERTIES ${property} "${archive}")
        endif()
      endif()
    endforeach()
  endforeach()
  # The shared libraries brought these along themselves.
  set_property(TARGET protobuf::libprotobuf APPEND PROPERTY
               INTERFACE_LINK_LIBRARIES ZLIB::ZLIB Threads::Threads)
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY
               INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS} Threads::Threads)
endfunction()

# -pthread on every compile, so that all targets agree on _REENTRANT and can
# share precompiled headers.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(absl CONFIG REQUIRED)
if(TORVY_STATIC_DEPS)
  # Debian ships fmt and spdlog as shared libraries only, which would bring
  # the shared C++ runtime back into an executable that links it in; their
  # compiled parts are built here once from the packages' headers.
  add_library(torvy_spdlog_fmt STATIC
              "${PROJECT_SOURCE_DIR}/torvy/base/spdlog_fmt.cc")
  target_compile_definitions(torvy_spdlog_fmt PUBLIC SPDLOG_COMPILED_LIB SPDLOG_FMT_EXTERNAL)
  target_link_libraries(torvy_spdlog_fmt PUBLIC Threads::Threads)
  add_library(fmt::fmt ALIAS torvy_spdlog_fmt)
  add_library(spdlog::spdlog ALIAS torvy_spdlog_fmt)
else()
  find_package(fmt CONFIG REQUIRED)
  find_package(spdlog CONFIG REQUIRED)
endif()
find_package(yaml-cpp CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
# nlohmann/json.hpp without its string literals (_json, _json_pointer),
# which nothing here uses: their inline bodies make GCC instantiate the
# parser and most of basic_json at the end of every file that includes the
# header, precompiled or not, 0.6 to 0.8 s each. The copy is made from the
# package's own header and stands in front of it (torvy_options); a header
# whose literals are laid out otherwise is used as it is.
set(TORVY_JSON_OVERLAY "${PROJECT_BINARY_DIR}/gen/overlay")
get_target_property(torvy_json_dirs nlohmann_json::nlohmann_json
                    INTERFACE_INCLUDE_DIRECTORIES)
find_file(TORVY_JSON_HEADER nlohmann/json.hpp PATHS ${torvy_json_dirs}
          NO_DEFAULT_PATH NO_CACHE)
set(torvy_json_copy "${TORVY_JSON_OVERLAY}/nlohmann/json.hpp")
set(torvy_json_made OFF)
if(TORVY_JSON_HEADER)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${TORVY_JSON_HEADER}")
  file(READ "${TORVY_JSON_HEADER}" torvy_json_text)
  # The literals' namespace, then the global using-declarations of them.
  set(torvy_json_begin "inline namespace literals\n{\n")
  set(torvy_json_end "}  // namespace literals\n")
  set(torvy_json_using "#if JSON_USE_GLOBAL_UDLS\n")
  string(FIND "${torvy_json_text}" "${torvy_json_begin}" torvy_json_begin_at)
  string(FIND "${torvy_json_text}" "${torvy_json_begin}" torvy_json_last_begin_at REVERSE)
  string(FIND "${torvy_json_text}" "${torvy_json_end}" torvy_json_end_at)
  string(FIND "${torvy_json_text}" "${torvy_json_using}" torvy_json_using_at)
  string(FIND "${torvy_json_text}" "${torvy_json_using}" torvy_json_last_using_at REVERSE)
  if(torvy_json_begin_at GREATER 0 AND
     torvy_json_begin_at EQUAL torvy_json_last_begin_at AND
     torvy_json_end_at GREATER torvy_json_begin_at AND
     torvy_json_using_at GREATER torvy_json_end_at AND
     torvy_json_using_at EQUAL torvy_json_last_using_at)
    string(LENGTH "${torvy_json_end}" torvy_json_length)
    math(EXPR torvy_json_middle_at "${torvy_json_end_at} + ${torvy_json_length}")
    math(EXPR torvy_json_middle_length "${torvy_json_using_at} - ${torvy_json_middle_at}")
    string(SUBSTRING "${torvy_json_text}" 0 ${torvy_json_begin_at} torvy_json_head)
    string(SUBSTRING "${torvy_json_text}" ${torvy_json_middle_at}
           ${torvy_json_middle_length} torvy_json_middle)
    string(SUBSTRING "${torvy_json_text}" ${torvy_json_using_at} -1 torvy_json_tail)
    string(FIND "${torvy_json_tail}" "#endif\n" torvy_json_using_length)
    string(SUBSTRING "${torvy_json_tail}" 0 ${torvy_json_using_length} torvy_json_using_block)
    # Only the two using-declarations may go with the #if.
    string(REGEX REPLACE "[^\n]*operator \"\" _json(_pointer)?;[^\n]*\n" ""
           torvy_json_rest "${torvy_json_using_block}")
    if(torvy_json_using_length GREATER 0 AND torvy_json_rest STREQUAL "${torvy_json_using}")
      math(EXPR torvy_json_using_length "${torvy_json_using_length} + 7")
      string(SUBSTRING "${torvy_json_tail}" ${torvy_json_using_length} -1 torvy_json_tail)
      file(WRITE "${torvy_json_copy}.new"
           "// Made by cmake/Dependencies.cmake from ${TORVY_JSON_HEADER},\n"
           "// without its string literals.\n"
           "${torvy_json_head}${torvy_json_middle}${torvy_json_tail}")
      file(COPY_FILE "${torvy_json_copy}.new" "${torvy_json_copy}" ONLY_IF_DIFFERENT)
      file(REMOVE "${torvy_json_copy}.new")
      set(torvy_json_made ON)
    endif()
  endif()
endif()
if(NOT torvy_json_made)
  file(REMOVE "${torvy_json_copy}")
endif()
find_package(CLI11 CONFIG REQUIRED)
find_package(utf8cpp CONFIG REQUIRED)
find_package(Boost 1.74.0 EXACT CONFIG REQUIRED
             COMPONENTS filesystem system thread regex date_time)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
# Loaded on first use (torvy/base/net/curl_library.cc), never linked.
torvy_soname(TORVY_CURL_LIBRARY "${CURL_LIBRARY}")
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)

torvy_pkg_target(re2 re2)
torvy_pkg_target(grpcpp grpc++)
torvy_pkg_target(git2 libgit2)
if(TORVY_STATIC_DEPS)
  # libgit2's static link line leaves out its Kerberos authentication; its
  # GSSAPI calls go to forwarders that load the library on first use.
  add_library(torvy_lazy_gssapi STATIC
              "${PROJECT_SOURCE_DIR}/torvy/cli/source_control/lazy_gssapi.cc")
  set_property(TARGET TorvyDeps::git2 APPEND PROPERTY
               INTERFACE_LINK_LIBRARIES torvy_lazy_gssapi)
endif()
if(TORVY_STATIC_DEPS)
  # yaml-cpp's test of whether a string may be emitted plain is answered
  # without its character patterns for plain words.
  add_library(torvy_yaml_plain_scalars OBJECT
              "${PROJECT_SOURCE_DIR}/torvy/base/yaml/plain_scalars.cc")
  target_include_directories(torvy_yaml_plain_scalars PRIVATE "${PROJECT_SOURCE_DIR}")
  set_property(TARGET yaml-cpp APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               "$<TARGET_OBJECTS:torvy_yaml_plain_scalars>")
  set_property(TARGET yaml-cpp APPEND PROPERTY INTERFACE_LINK_OPTIONS
    "LINKER:--wrap=_ZN4YAML5Utils19ComputeStringFormatERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEENS_13EMITTER_MANIPENS_8FlowType5valueEb")
endif()
torvy_pkg_target(archive libarchive)
if(TORVY_STATIC_DEPS)
  # libxml2's archive needs ICU, which libarchive's link line leaves out.
  find_library(TORVY_ARCHIVE_icuuc NAMES libicuuc.a REQUIRED)
  find_library(TORVY_ARCHIVE_icudata NAMES libicudata.a REQUIRED)
  # libxml2 also needs liblzma, which comes before it on that line (GNU ld
  # looks back at no archive).
  set_property(TARGET TorvyDeps::archive APPEND PROPERTY INTERFACE_LINK_LIBRARIES
               "${TORVY_ARCHIVE_icuuc}" "${TORVY_ARCHIVE_icudata}" LibLZMA::LibLZMA
               ${CMAKE_DL_LIBS})
endif()
torvy_pkg_target(cares libcares)
torvy_pkg_target(zstd libzstd)
if(TORVY_ASAN OR TORVY_TSAN)
  # The sanitizers bring their own allocator, which tcmalloc would replace.
  add_library(TorvyDeps::tcmalloc INTERFACE IMPORTED GLOBAL)
  add_compile_definitions(TORVY_NO_TCMALLOC)
else()
  torvy_pkg_target(tcmalloc libtcmalloc)
  # The program preloads it by its soname when a long-running process starts
  # (torvy/cli/process/heap_snapshot.h); nothing else links it.
  find_library(TORVY_TCMALLOC_SHARED NAMES libtcmalloc.so REQUIRED)
  torvy_soname(TORVY_TCMALLOC_LIBRARY "${TORVY_TCMALLOC_SHARED}")
endif()

# Header-only packages without usable targets.
find_path(TORVY_VALIJSON_INCLUDE valijson/validator.hpp REQUIRED)
add_library(TorvyDeps::valijson INTERFACE IMPORTED GLOBAL)
target_include_directories(TorvyDeps::valijson INTERFACE "${TORVY_VALIJSON_INCLUDE}")
find_path(TORVY_WEBSOCKETPP_INCLUDE websocketpp/client.hpp REQUIRED)
add_library(TorvyDeps::websocketpp INTERFACE IMPORTED GLOBAL)
target_include_directories(TorvyDeps::websocketpp INTERFACE "${TORVY_WEBSOCKETPP_INCLUDE}")

torvy_link_archives()

find_program(TORVY_PROTOC protoc REQUIRED)
find_program(TORVY_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
