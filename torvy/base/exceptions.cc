/*
 * Builds the messages and stored details behind the exception classes. An errno failure goes
 * through ErrnoMessage(), which asks ErrnoText() for the system's wording; the contract macros end
 * in ThrowContractFailure(); and TorvyException turns a YAML node into both its what() text and a
 * clone of its own.
 */
#include "torvy/base/exceptions.h"

#include <yaml-cpp/yaml.h>

#include <cstring>

namespace torvy::base {

AbstractTorvyException::~AbstractTorvyException() = default;

TorvyException::TorvyException(const YAML::Node& details)
    : AbstractTorvyException(YAML::Dump(details)),
      // Clone, so later changes to the caller's node do not reach the report.
      details_(std::make_shared<const YAML::Node>(YAML::Clone(details))) {}

TorvyException::~TorvyException() = default;

void TorvyException::WriteYaml(YAML::Emitter& out) const { out << *details_; }

// The base class is initialised first, so the message copies `name` before `name_` takes it by
// move.
UnsupportedPlatformException::UnsupportedPlatformException(std::string name)
    : UserException("'" + name + "' is not supported on your platform"),
      name_(std::move(name)) {}

std::string ErrnoText(int error_number) {
  char buffer[1024] = {};
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof(buffer));
  // The conversion to std::string copies the text before `buffer` goes out of scope.
  return text;
}

namespace {
std::string ErrnoMessage(const char* operation, const char* path,
                         int error_number) {
  if (path != nullptr && *path != '\0') {
    return fmt::format("{}() failed for path '{}': {}", operation, path,
                       ErrnoText(error_number));
  }
  return fmt::format("{}() failed for : {}", operation,
                     ErrnoText(error_number));
}
}  // namespace

// The caller passes the number in; errno itself is not read here, so calls made since the failure
// cannot change it.
ErrnoException::ErrnoException(const char* operation, const char* path,
                               int error_number)
    : std::runtime_error(ErrnoMessage(operation, path, error_number)),
      error_number_(error_number) {}

namespace detail {
void ThrowContractFailure(const char* kind, const char* condition,
                          const char* file, int line) {
  throw GslException(
      fmt::format("{} failure: {} ({}:{})", kind, condition, file, line));
}
}  // namespace detail

}  // namespace torvy::base
