// Handles on the command-line library's commands and options, compiled once
// in command.cc. The library is header-only: every translation unit that
// includes it parses it and emits its inline code and validator objects
// again (about 5 s of compile time each), so the files that declare commands
// go through these handles instead. The calls keep the library's names and
// meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace torvy::base {

// A check or conversion of one argument: returns an error text, or empty when
// the argument is accepted; a conversion may rewrite the argument.
struct CliValidator {
  std::function<std::string(std::string&)> function;
  std::string description;
  std::string name;
};

// CliOption
//
// An option, flag or positional of a command; a null handle until given one.
// `->` chains as on the library's pointers.
class CliOption {
 public:
  CliOption() = default;
  explicit CliOption(CLI::Option* option) : option_(option) {}

  const CliOption* operator->() const { return this; }
  CLI::Option* get() const { return option_; }

  CliOption required(bool value = true) const;
  CliOption type_name(std::string name) const;
  CliOption group(std::string name) const;
  CliOption envname(std::string name) const;
  CliOption default_str(std::string text) const;
  CliOption capture_default_str() const;
  CliOption expected(int count) const;
  CliOption expected(int min, int max) const;
  CliOption delimiter(char separator) const;
  // Every occurrence's values are kept (the library's TakeAll policy).
  CliOption take_all() const;
  CliOption trigger_on_parse() const;
  CliOption check(CliValidator validator) const;
  CliOption transform(CliValidator validator) const;
  // The library's NonNegativeNumber, Range and IsMember checks.
  CliOption check_non_negative() const;
  CliOption check_range(uint64_t min, uint64_t max) const;
  CliOption check_member(std::vector<std::string> words) const;
  // The library's ExistingFile and ExistingDirectory checks.
  CliOption check_existing_file() const;
  CliOption check_existing_directory() const;
  // The library's CheckedTransformer: a word of `words` (in any case when
  // `ignore_case`) becomes its value. Without `described` the help shows no
  // list of the words (for help texts that name them already).
  CliOption transform_checked(std::map<std::string, std::string> words,
                              bool ignore_case, bool described = true) const;
  // The same onto an enumeration's numbers, which is how the library passes
  // an enumeration on.
  template <typename E>
  requires std::is_enum_v<E> CliOption
  transform_checked(const std::map<std::string, E>& words, bool ignore_case,
                    bool described = true)
  const {
    std::map<std::string, std::string> numbers;
    for (const auto& [word, value] : words) {
      numbers.emplace(
          word, std::to_string(static_cast<std::underlying_type_t<E>>(value)));
    }
    return transform_checked(std::move(numbers), ignore_case, described);
  }
  // Given, this option requires `other` on the command line too.
  CliOption needs(CliOption other) const;

  // How many times the command line gave it.
  std::size_t count() const;
  const std::string& get_group() const;
  std::string get_envname() const;
  bool get_force_callback() const;
  bool get_callback_run() const;

 private:
  CLI::Option* option_ = nullptr;
};

// CliCommand
//
// A command or subcommand; a null handle until given one.
class CliCommand {
 public:
  CliCommand() = default;
  explicit CliCommand(CLI::App& app) : app_(&app) {}
  explicit CliCommand(CLI::App* app) : app_(app) {}

  const CliCommand* operator->() const { return this; }
  CLI::App& app() const { return *app_; }

  CliCommand add_subcommand(std::string name, std::string description) const;
  // Defined in command.cc for the value types the commands bind.
  template <typename T>
  CliOption add_option(std::string name, T& value,
                       std::string description = "") const;
  // An enumeration is read, and its default shown, as its number (type name
  // "ENUM"), as the library binds one.
  template <typename E>
  requires std::is_enum_v<E> CliOption add_option(std::string name, E& value,
                                                  std::string description = "")
  const {
    using Number = std::underlying_type_t<E>;
    return add_enum_option<Number>(
        std::move(name), [&value](Number number) { value = E(number); },
        [&value] { return static_cast<Number>(value); },
        std::move(description));
  }
  template <typename T>
  CliOption add_option_function(std::string name,
                                std::function<void(const T&)> function,
                                std::string description = "") const;
  template <typename T>
  CliOption add_flag(std::string name, T& value, std::string description) const;
  CliOption add_flag_callback(std::string name, std::function<void()> function,
                              std::string description) const;

  CliCommand callback(std::function<void()> function) const;
  CliCommand final_callback(std::function<void()> function) const;
  CliCommand parse_complete_callback(std::function<void()> function) const;
  CliCommand group(std::string name) const;
  CliCommand require_subcommand(std::size_t min, std::size_t max) const;
  CliCommand validate_positionals() const;
  // Takes `option` off the command again; false when it is not one of its.
  bool remove_option(CliOption option) const;

  // The command's options, in the order they were added.
  std::vector<CliOption> get_options() const;

  // The subcommands the command line chose under this one.
  std::vector<CliCommand> get_subcommands() const;

 private:
  template <typename Number>
  CliOption add_enum_option(std::string name, std::function<void(Number)> set,
                            std::function<Number()> get,
                            std::string description) const;

  CLI::App* app_ = nullptr;
};

// The option of `app` named `name` (any of its names), or null.
const CLI::Option* CliFindOption(const CLI::App& app, const std::string& name);

// The library's lower-casing of an argument.
std::string CliToLower(std::string text);

// End the parse from a callback, as the library's Success (exit code 0, no
// output; `name` is the error's name) and RuntimeError (`exit_code`, no
// output) do.
[[noreturn]] void ThrowCliSuccess(std::string name);
[[noreturn]] void ThrowCliRuntimeError(int exit_code);

}  // namespace torvy::base
