# Every third-party library comes from Debian's -dev packages; scripts/setup
# installs them. Libraries without a CMake package config are wrapped as
# TorvyDeps::<name> imported targets from pkg-config.

include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)

function(torvy_pkg_target name module)
  pkg_check_modules(_torvy_${name} REQUIRED IMPORTED_TARGET GLOBAL ${module})
  add_library(TorvyDeps::${name} ALIAS PkgConfig::_torvy_${name})
endfunction()

# -pthread on every compile, so that all targets agree on _REENTRANT and can
# share precompiled headers.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Protobuf REQUIRED)
find_package(absl CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(yaml-cpp CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(utf8cpp CONFIG REQUIRED)
find_package(Boost 1.74.0 EXACT CONFIG REQUIRED
             COMPONENTS filesystem system thread regex date_time)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(benchmark CONFIG REQUIRED)

torvy_pkg_target(re2 re2)
torvy_pkg_target(grpcpp grpc++)
torvy_pkg_target(git2 libgit2)
torvy_pkg_target(archive libarchive)
torvy_pkg_target(cares libcares)
torvy_pkg_target(zstd libzstd)
if(TORVY_ASAN OR TORVY_TSAN)
  # The sanitizers bring their own allocator, which tcmalloc would replace.
  add_library(TorvyDeps::tcmalloc INTERFACE IMPORTED GLOBAL)
  add_compile_definitions(TORVY_NO_TCMALLOC)
else()
  torvy_pkg_target(tcmalloc libtcmalloc)
endif()

# Header-only packages without usable targets.
find_path(TORVY_VALIJSON_INCLUDE valijson/validator.hpp REQUIRED)
add_library(TorvyDeps::valijson INTERFACE IMPORTED GLOBAL)
target_include_directories(TorvyDeps::valijson INTERFACE "${TORVY_VALIJSON_INCLUDE}")
find_path(TORVY_WEBSOCKETPP_INCLUDE websocketpp/client.hpp REQUIRED)
add_library(TorvyDeps::websocketpp INTERFACE IMPORTED GLOBAL)
target_include_directories(TorvyDeps::websocketpp INTERFACE "${TORVY_WEBSOCKETPP_INCLUDE}")

find_program(TORVY_PROTOC protoc REQUIRED)
find_program(TORVY_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
