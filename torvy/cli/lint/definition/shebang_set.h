// Interpreter lines ("#!/usr/bin/env python3") that make linters apply to a
// file whatever its name. Unlike the path sets, equal patterns are not
// merged: each addition gets a number of its own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::cli::lint {

class Trigger3;

class ShebangSet {
 public:
  // The file type that matched, and the trigger to ask for targets.
  using Entry = std::pair<std::string, std::shared_ptr<const Trigger3>>;

  // Patterns must match a whole line; RE2's default memory limit.
  ShebangSet();
  ~ShebangSet();
  ShebangSet(const ShebangSet&) = delete;
  ShebangSet& operator=(const ShebangSet&) = delete;

  // Adds `pattern` with `entry`; a pattern RE2 refuses is dropped silently.
  // Throws GslException when RE2 numbers it out of turn.
  void Add(std::string_view pattern, Entry entry);
  // Returns whether the set compiled.
  bool Compile();
  // The entries of every pattern that matches the whole `first_line`, in
  // order of addition.
  std::vector<const Entry*> Match(std::string_view first_line) const;

  const std::vector<Entry>& entries() const { return map_; }

 private:
  std::vector<Entry> map_;
  // An RE2::Set.
  class Impl;
  std::unique_ptr<Impl> set_;
  bool compiled_ = false;
};

// InterpreterLinePattern()
//
// The pattern of an interpreter name: "#!", anything, then "/" or "/env "
// right before the name, and after it the end or a blank. "ALL" stands for
// any single word.
std::string InterpreterLinePattern(std::string_view interpreter);

}  // namespace torvy::cli::lint
