// The program's exception family. Which root a failure derives from decides
// how it is presented: UserException and ErrnoException are not the
// program's fault, ExternalException blames an outside tool or service,
// AbstractTorvyException carries structured details for error reports, and
// anything else is an internal error.
#pragma once

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace YAML {
class Emitter;
class Node;
}  // namespace YAML

namespace torvy::base {

// Root of the exceptions that write structured details into error reports.
class AbstractTorvyException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~AbstractTorvyException() override;

  // Writes the details into `out`, which is in the middle of a document.
  virtual void WriteYaml(YAML::Emitter& out) const = 0;
};

// An exception whose details are a YAML node; what() is the node as YAML.
class TorvyException : public AbstractTorvyException {
 public:
  explicit TorvyException(const YAML::Node& details);
  ~TorvyException() override;

  void WriteYaml(YAML::Emitter& out) const override;
  const YAML::Node& details() const { return *details_; }

 private:
  // Shared so that copies made while unwinding share one node.
  std::shared_ptr<const YAML::Node> details_;
};

// A failure whose message is shown to the user as it stands.
class UserException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A user's mistake or situation rather than a fault of the program (a bad
// value, a daemon that could not start, a tool that is missing, a disk that
// is full): shown as one plain failure line saying what to do, exit code 1,
// no error report.
class SituationException : public UserException {
 public:
  using UserException::UserException;
};

// Something (a linter, runtime or download) has no build for this platform.
// A user error: nothing is wrong with the program, and the callers that list
// unsupported items read the name.
class UnsupportedPlatformException : public UserException {
 public:
  // "'{name}' is not supported on your platform".
  explicit UnsupportedPlatformException(std::string name);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A failure of an outside tool or service; the message titles the report.
class ExternalException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed system call, naming the call and the path it was made for.
class ErrnoException : public std::runtime_error {
 public:
  ErrnoException(const char* operation, const char* path, int error_number);

  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// A failed contract check: a programming error.
class GslException : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Returns the system's text for an error number.
std::string ErrnoText(int error_number);

// FirstInChain()
//
// The first of `error` and the exceptions it wraps (std::nested_exception),
// outermost first, for which `find` gives a non-null answer; null for none.
template <typename T, typename Find>
const T* FirstInChain(const std::exception& error, const Find& find) {
  if (const T* hit = find(error)) return hit;
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& nested) {
    return FirstInChain<T>(nested, find);
  } catch (...) {
  }
  return nullptr;
}

// FirstOfType()
//
// The first of `error` and the exceptions it wraps that is a `T`.
template <typename T>
const T* FirstOfType(const std::exception& error) {
  return FirstInChain<T>(error, [](const std::exception& e) {
    return dynamic_cast<const T*>(&e);
  });
}

namespace detail {
[[noreturn]] void ThrowContractFailure(const char* kind, const char* condition,
                                       const char* file, int line);
}  // namespace detail

// ThrowUserException()
//
// Formats `format` with `args` and throws the result as a UserException.
template <typename... Args>
[[noreturn]] void ThrowUserException(fmt::format_string<Args...> format,
                                     Args&&... args) {
  throw UserException(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace torvy::base

// Contract checks; the condition's text is an argument of the message, never
// part of its format.
#define PRECONDITION(condition)                                               \
  do {                                                                        \
    if (!(condition)) {                                                       \
      ::torvy::base::detail::ThrowContractFailure("Precondition", #condition, \
                                                  __FILE__, __LINE__);        \
    }                                                                         \
  } while (false)

#define POSTCONDITION(condition)                                               \
  do {                                                                         \
    if (!(condition)) {                                                        \
      ::torvy::base::detail::ThrowContractFailure("Postcondition", #condition, \
                                                  __FILE__, __LINE__);         \
    }                                                                          \
  } while (false)
