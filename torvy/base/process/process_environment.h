// The environment of a child process: an ordered list of NAME=VALUE entries
// with at most one entry per name, as Execute hands it to the child. It is
// our own type so that the header stays free of Boost.Process; callers that
// build environments with Boost convert once with ToProcessEnvironment().
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boost::process {
template <typename Char>
class basic_environment;
typedef basic_environment<char> environment;
}  // namespace boost::process

namespace torvy::base {

class ProcessEnvironment {
 public:
  ProcessEnvironment() = default;
  // Entries of the form NAME=VALUE, applied in order with Set(); an entry
  // without '=' sets an empty value.
  ProcessEnvironment(std::initializer_list<std::string_view> entries);

  // Replaces the entry of `name` in place, or appends one.
  void Set(std::string_view name, std::string_view value);
  // The value of `name`, also when empty; nothing when unset.
  std::optional<std::string_view> Get(std::string_view name) const;

  const std::vector<std::string>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  friend bool operator==(const ProcessEnvironment&,
                         const ProcessEnvironment&) = default;

 private:
  std::vector<std::string> entries_;
};

// EnvEntryName()
//
// The text of `entry` before its first '=' (all of it without one).
std::string_view EnvEntryName(std::string_view entry);

// EnvEntryValue()
//
// The text of `entry` after its first '=' (empty without one).
std::string_view EnvEntryValue(std::string_view entry);

// ProgramEnvironment()
//
// The program's own environment, in its order.
ProcessEnvironment ProgramEnvironment();

// ToProcessEnvironment()
//
// The entries of a Boost.Process environment, in its order.
ProcessEnvironment ToProcessEnvironment(
    const boost::process::environment& environment);

}  // namespace torvy::base
