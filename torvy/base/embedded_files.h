// The map type of the texts built into the program. It is a sorted array
// that the compiler fills (constant initialisation), so objects built before
// main can read it whatever the order of start-up across files.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace torvy::base {

// One data set: (key, text) pairs sorted by key, byte by byte.
class EmbeddedFiles {
 public:
  using value_type = std::pair<std::string_view, std::string_view>;
  using const_iterator = std::span<const value_type>::iterator;

  constexpr explicit EmbeddedFiles(std::span<const value_type> entries)
      : entries_(entries) {}

  constexpr const_iterator begin() const { return entries_.begin(); }
  constexpr const_iterator end() const { return entries_.end(); }
  constexpr std::size_t size() const { return entries_.size(); }
  constexpr bool empty() const { return entries_.empty(); }

  // The entry for `key`, or end().
  constexpr const_iterator find(std::string_view key) const {
    auto it = std::lower_bound(begin(), end(), key,
                               [](const value_type& entry, std::string_view k) {
                                 return entry.first < k;
                               });
    return it != end() && it->first == key ? it : end();
  }
  constexpr bool contains(std::string_view key) const {
    return find(key) != end();
  }
  // The text for `key`; throws std::out_of_range for an unknown key.
  std::string_view at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) {
      throw std::out_of_range("no embedded file '" + std::string(key) + "'");
    }
    return it->second;
  }

 private:
  std::span<const value_type> entries_;
};

// SortedEmbeddedEntries()
//
// Returns `entries` sorted by key, at compile time in generated data sets.
template <std::size_t N>
constexpr std::array<EmbeddedFiles::value_type, N> SortedEmbeddedEntries(
    std::array<EmbeddedFiles::value_type, N> entries) {
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace torvy::base
