// Stacks captured at every throw, so that a failure caught far from its
// origin can still say where it was thrown.
//
// Every executable links a definition of the runtime's throw entry,
// `__cxa_throw`, that records the stack into a per-thread record and then
// forwards to the runtime. The executable exports it, so it stands in for the
// runtime's entry everywhere: throws in our code, in static libraries and in
// the shared libraries the program loads (libstdc++, yaml-cpp, protobuf...)
// all pass through it. Stacks are walked with the unwind tables, so frames
// of code built without frame pointers are followed too.
//
// Example:
//
//   try {
//     Work();
//   } catch (const std::exception& e) {
//     fmt::print("{}\nthrown at:\n{}", e.what(),
//                FormatBacktrace(LastThrowBacktrace()));
//   }
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace torvy::base {

// A stack of code addresses, innermost first. Entries past `depth` are null.
struct Backtrace {
  static constexpr int kMaxFrames = 256;

  // Capture()
  //
  // Returns the current thread's stack without its `skip` innermost frames,
  // counting Capture() itself as the first of them: Capture(1) starts with
  // the caller of Capture(). Keeps the innermost kMaxFrames of the rest.
  static Backtrace Capture(int skip);

  std::array<void*, kMaxFrames> frames;
  uint64_t depth;
};

// LastThrowBacktrace()
//
// Returns the stack of the latest throw on the calling thread (an empty
// record on a thread that never threw). The next throw on the thread
// overwrites it whole.
const Backtrace& LastThrowBacktrace();

// CaptureThrowBacktrace()
//
// Records the stack of its caller's caller, the throwing code, as the
// thread's latest throw. Called by the throw hook; allocates nothing.
void CaptureThrowBacktrace();

// FormatBacktrace()
//
// Returns one YAML sequence line "  - <symbol>\n" per frame, innermost first,
// with "(unknown)" for an address that no symbol covers. An empty record
// gives an empty string.
std::string FormatBacktrace(const Backtrace& backtrace);

}  // namespace torvy::base
