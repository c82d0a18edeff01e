#include "torvy/base/cli/options_validator.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <utility>

namespace torvy::base {
namespace {

std::string ValidationText(const std::vector<std::string>& messages) {
  std::string text = "Options validation error:\n";
  for (const std::string& message : messages) {
    text += fmt::format("  {}\n", message);
  }
  return text;
}

// The library's single name is empty for an option hidden from the help,
// which would leave the message without names.
std::string DisplayName(const CLI::Option& option) {
  if (!option.get_lnames().empty()) return "--" + option.get_lnames().front();
  if (!option.get_snames().empty()) return "-" + option.get_snames().front();
  return option.get_single_name();  // the positional name
}

}  // namespace

bool OptionGiven(const CLI::Option* option) {
  return option != nullptr && option->count() > 0;
}

OptionsValidator::ValidationError::ValidationError(
    std::vector<std::string> messages)
    : std::runtime_error(ValidationText(messages)),
      messages_(std::move(messages)) {}

void OptionsValidator::MutuallyExclusive(const CLI::Option* a,
                                         const CLI::Option* b,
                                         std::optional<std::string> message) {
  checks_.push_back(
      [a, b, message = std::move(message)]() -> std::optional<std::string> {
        if (!OptionGiven(a) || !OptionGiven(b)) return std::nullopt;
        if (message) return *message;
        return fmt::format("{} and {} are mutually exclusive options",
                           DisplayName(*a), DisplayName(*b));
      });
}

void OptionsValidator::Validate() const {
  std::vector<std::string> messages;
  for (const Check& check : checks_) {
    if (std::optional<std::string> message = check()) {
      messages.push_back(std::move(*message));
    }
  }
  if (!messages.empty()) throw ValidationError(std::move(messages));
}

}  // namespace torvy::base
