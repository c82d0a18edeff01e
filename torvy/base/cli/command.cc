/*
 * Puts the CLI11 library behind two small handles, CliOption and CliCommand. A handle holds a
 * pointer to an object that the library's App owns, so it is valid only while that object lives.
 * Setters forward to the library and return a copy of the handle, which lets calls be chained on
 * the same option or command. The templates are defined here and instantiated at the end for a
 * fixed set of types, so binding a new type needs a new line there.
 */
#include "torvy/base/cli/command.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <utility>

namespace torvy::base {

namespace {

// The function gets the text by reference and returns an error message, where an empty one means
// accepted. The library's constructor takes the description before the name.
CLI::Validator ToLibrary(CliValidator validator) {
  return CLI::Validator(std::move(validator.function),
                        std::move(validator.description),
                        std::move(validator.name));
}

// The library keeps a named Success's constructor for derived errors.
class NamedSuccess : public CLI::Success {
 public:
  // The message is empty and the exit code is zero; only the name tells this apart from other
  // successes.
  explicit NamedSuccess(std::string name)
      : CLI::Success(std::move(name), "", CLI::ExitCodes::Success) {}
};

}  // namespace

// Const like the other setters, because the handle stays the same and only the library's option
// changes.
CliOption CliOption::required(bool value) const {
  option_->required(value);
  return *this;
}

CliOption CliOption::type_name(std::string name) const {
  option_->type_name(std::move(name));
  return *this;
}

// An empty name hides the option from the help text.
CliOption CliOption::group(std::string name) const {
  option_->group(name);
  return *this;
}

CliOption CliOption::envname(std::string name) const {
  option_->envname(std::move(name));
  return *this;
}

CliOption CliOption::default_str(std::string text) const {
  option_->default_str(std::move(text));
  return *this;
}

// Takes the text from the bound variable at the time of this call, so the variable must hold its
// default by then; later changes do not show in the help.
CliOption CliOption::capture_default_str() const {
  option_->capture_default_str();
  return *this;
}

CliOption CliOption::expected(int count) const {
  option_->expected(count);
  return *this;
}

CliOption CliOption::expected(int min, int max) const {
  option_->expected(min, max);
  return *this;
}

// With a comma as separator, the single argument a,b gives the two values a and b.
CliOption CliOption::delimiter(char separator) const {
  option_->delimiter(separator);
  return *this;
}

// Keeps the values from each use when the option is repeated.
CliOption CliOption::take_all() const {
  option_->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return *this;
}

// Runs the option's callback as soon as the option is read, not after the whole command line, so
// it can run again when the option is repeated.
CliOption CliOption::trigger_on_parse() const {
  option_->trigger_on_parse();
  return *this;
}

CliOption CliOption::check(CliValidator validator) const {
  option_->check(ToLibrary(std::move(validator)));
  return *this;
}

// A transform may rewrite the text. The library runs transforms ahead of checks, so a check sees
// the rewritten value.
CliOption CliOption::transform(CliValidator validator) const {
  option_->transform(ToLibrary(std::move(validator)));
  return *this;
}

CliOption CliOption::check_non_negative() const {
  option_->check(CLI::NonNegativeNumber);
  return *this;
}

// Both ends are allowed: with 1 and 10, the values 1 and 10 pass while 0 and 11 are refused. The
// text is read as an unsigned number, so a negative one fails too.
CliOption CliOption::check_range(uint64_t min, uint64_t max) const {
  option_->check(CLI::Range(min, max));
  return *this;
}

// The comparison is exact, including case.
CliOption CliOption::check_member(std::vector<std::string> words) const {
  option_->check(CLI::IsMember(std::move(words)));
  return *this;
}

CliOption CliOption::check_existing_file() const {
  option_->check(CLI::ExistingFile);
  return *this;
}

CliOption CliOption::check_existing_directory() const {
  option_->check(CLI::ExistingDirectory);
  return *this;
}

// Replaces a key by its value and refuses what is neither. With fast mapped to 1, the input fast
// becomes 1, 1 passes unchanged and slow is an error. An undescribed transform leaves the list of
// words out of the help.
CliOption CliOption::transform_checked(std::map<std::string, std::string> words,
                                       bool ignore_case, bool described) const {
  CLI::Validator transformer =
      ignore_case ? CLI::CheckedTransformer(std::move(words), CLI::ignore_case)
                  : CLI::CheckedTransformer(std::move(words));
  if (!described) transformer.description("");
  option_->transform(std::move(transformer));
  return *this;
}

// One-way: this option then requires the other, but the other can still be given alone.
CliOption CliOption::needs(CliOption other) const {
  option_->needs(other.option_);
  return *this;
}

// Counts values, not mentions: a list option given once with three values counts 3.
std::size_t CliOption::count() const { return option_->count(); }

const std::string& CliOption::get_group() const { return option_->get_group(); }

std::string CliOption::get_envname() const { return option_->get_envname(); }

bool CliOption::get_force_callback() const {
  return option_->get_force_callback();
}

bool CliOption::get_callback_run() const { return option_->get_callback_run(); }

CliCommand CliCommand::add_subcommand(std::string name,
                                      std::string description) const {
  return CliCommand(
      app_->add_subcommand(std::move(name), std::move(description)));
}

// The library keeps a reference to value and writes to it during parsing, so the variable must
// outlive the parse. It stays as it was when the option is not given.
template <typename T>
CliOption CliCommand::add_option(std::string name, T& value,
                                 std::string description) const {
  return CliOption(
      app_->add_option(std::move(name), value, std::move(description)));
}

template <typename T>
CliOption CliCommand::add_option_function(
    std::string name, std::function<void(const T&)> function,
    std::string description) const {
  return CliOption(app_->add_option_function<T>(
      std::move(name), std::move(function), std::move(description)));
}

template <typename T>
CliOption CliCommand::add_flag(std::string name, T& value,
                               std::string description) const {
  return CliOption(
      app_->add_flag(std::move(name), value, std::move(description)));
}

// What the library's add_option does for a bound enumeration, by way of its
// number.
template <typename Number>
CliOption CliCommand::add_enum_option(std::string name,
                                      std::function<void(Number)> set,
                                      std::function<Number()> get,
                                      std::string description) const {
  // The library sees only a callback and a number, never the enumeration. Words therefore need a
  // transform that turns them into digits first, such as fast into 1. Both functions are copied
  // into the option, so whatever they refer to must live as long as it does.
  CLI::Option* option = app_->add_option(
      std::move(name),
      [set](const CLI::results_t& results) {
        Number number{};
        if (!CLI::detail::lexical_conversion<Number, Number>(results, number)) {
          // Returning false makes the library report a conversion error, and set is not called.
          return false;
        }
        set(number);
        // The false argument puts off reading the default: get runs only when the default text is
        // captured.
        return true;
      },
      std::move(description), false, [get] { return std::to_string(get()); });
  option->type_name("ENUM");
  option->type_size(1, 1);
  option->expected(1);
  // A default set through the library then goes through the callback too, and so reaches set.
  option->run_callback_for_default();
  return CliOption(option);
}

CliOption CliCommand::add_flag_callback(std::string name,
                                        std::function<void()> function,
                                        std::string description) const {
  return CliOption(app_->add_flag_callback(std::move(name), std::move(function),
                                           std::move(description)));
}

// Unless the app uses immediate callbacks, this fills the same slot as final_callback, so the
// later of the two calls replaces the earlier.
CliCommand CliCommand::callback(std::function<void()> function) const {
  app_->callback(std::move(function));
  return *this;
}

CliCommand CliCommand::final_callback(std::function<void()> function) const {
  app_->final_callback(std::move(function));
  return *this;
}

// Runs once this command's own arguments are done, ahead of the final callbacks, which wait for
// the whole command line.
CliCommand CliCommand::parse_complete_callback(
    std::function<void()> function) const {
  app_->parse_complete_callback(std::move(function));
  return *this;
}

CliCommand CliCommand::group(std::string name) const {
  app_->group(std::move(name));
  return *this;
}

// A max of 0 means no upper limit; 1 and 1 demand exactly one subcommand.
CliCommand CliCommand::require_subcommand(std::size_t min,
                                          std::size_t max) const {
  app_->require_subcommand(min, max);
  return *this;
}

// Positionals are checked while they are being assigned, so a value that one of them refuses can
// go to the next.
CliCommand CliCommand::validate_positionals() const {
  app_->validate_positionals();
  return *this;
}

// The library destroys the option, so no handle to it may be used after this returns true.
bool CliCommand::remove_option(CliOption option) const {
  return app_->remove_option(option.get());
}

std::vector<CliOption> CliCommand::get_options() const {
  std::vector<CliOption> options;
  for (CLI::Option* option : app_->get_options()) options.emplace_back(option);
  return options;
}

// Called without a filter, the library returns only the subcommands found on the command line, so
// the list is empty before parsing.
std::vector<CliCommand> CliCommand::get_subcommands() const {
  std::vector<CliCommand> commands;
  for (CLI::App* command : app_->get_subcommands()) {
    commands.emplace_back(command);
  }
  return commands;
}

// Returns null when there is no such option, where the library's get_option would throw.
const CLI::Option* CliFindOption(const CLI::App& app, const std::string& name) {
  return app.get_option_no_throw(name);
}

std::string CliToLower(std::string text) {
  return CLI::detail::to_lower(std::move(text));
}

// Leaves the parse by exception with exit code zero; a handler for CLI::ParseError catches it too.
void ThrowCliSuccess(std::string name) { throw NamedSuccess(std::move(name)); }

// The library's exit handler returns this code without printing a message, so any explanation must
// be printed before the throw.
void ThrowCliRuntimeError(int exit_code) { throw CLI::RuntimeError(exit_code); }

// The value types the commands bind.
template CliOption CliCommand::add_enum_option(std::string,
                                               std::function<void(int)>,
                                               std::function<int()>,
                                               std::string) const;
template CliOption CliCommand::add_enum_option(std::string,
                                               std::function<void(unsigned)>,
                                               std::function<unsigned()>,
                                               std::string) const;
template CliOption CliCommand::add_option(std::string, std::string&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string,
                                          std::vector<std::string>&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string, bool&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string, int&, std::string) const;
// An optional stays empty when the option is not given, which tells that case from a value equal
// to some default.
template CliOption CliCommand::add_option(std::string, std::optional<int>&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string, std::optional<uint8_t>&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string,
                                          std::optional<std::string>&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string, std::optional<uint32_t>&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string, std::filesystem::path&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string,
                                          std::optional<std::filesystem::path>&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string,
                                          std::vector<std::filesystem::path>&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string, uint32_t&,
                                          std::string) const;
template CliOption CliCommand::add_option(std::string, uint64_t&,
                                          std::string) const;
template CliOption CliCommand::add_option_function(
    std::string, std::function<void(const std::string&)>, std::string) const;
// The function gets the whole list in one call, not one call per value.
template CliOption CliCommand::add_option_function(
    std::string, std::function<void(const std::vector<std::string>&)>,
    std::string) const;
template CliOption CliCommand::add_flag(std::string, bool&, std::string) const;
template CliOption CliCommand::add_flag(std::string, std::string&,
                                        std::string) const;

}  // namespace torvy::base
