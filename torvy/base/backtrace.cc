// Built as its own object library and linked into every executable (see the
// root CMakeLists.txt): the throw hook must be defined in the executable to
// stand in for the runtime's __cxa_throw in shared libraries, and an archive
// member defining only __cxa_throw would never be pulled in. An executable
// with the C++ runtime linked in (TORVY_WRAPPED_THROW) has no runtime after
// it to stand in front of; the linker sends its calls of __cxa_throw to
// __wrap___cxa_throw instead (--wrap=__cxa_throw).
#include "torvy/base/backtrace.h"

#include <absl/base/attributes.h>
#include <absl/debugging/symbolize.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unwind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace torvy::base {
namespace {

// Zero-initialised and trivially destructible: reading or writing it never
// runs a constructor or allocates, so it is safe on the throw path.
thread_local Backtrace last_throw_backtrace = {};

// Fills `frames` with return addresses, innermost first, and returns their
// count. The walk follows the unwind tables, the ones the throw itself uses:
// the shared libraries we link are built without frame pointers, so a
// frame-pointer walk ends at the first of their frames. It allocates nothing.
int WalkStack(void** frames, int max_frames) {
  struct Walk {
    void** frames;
    int max_frames;
    int depth;
  } walk = {frames, max_frames, 0};
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void* arg) {
        auto* walk = static_cast<Walk*>(arg);
        uintptr_t ip = _Unwind_GetIP(context);
        if (walk->depth >= walk->max_frames || ip == 0) {
          return _URC_END_OF_STACK;
        }
        walk->frames[walk->depth++] = reinterpret_cast<void*>(ip);
        return _URC_NO_REASON;
      },
      &walk);
  return walk.depth;
}

}  // namespace

ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_NO_TAIL_CALL Backtrace
Backtrace::Capture(int skip) {
  // Where the walk starts depends on the unwinder, so find our caller by its
  // return address rather than trust a fixed count.
  constexpr int kSlack = 8;
  skip = std::clamp(skip, 1, kMaxFrames);
  std::array<void*, kMaxFrames + kMaxFrames + kSlack> raw;
  int raw_depth = WalkStack(raw.data(), kMaxFrames + skip + kSlack);
  void* caller = __builtin_return_address(0);
  int search = std::min(raw_depth, kSlack);
  int first = 0;
  while (first < search && raw[first] != caller) {
    ++first;
  }
  // Not found: keep everything rather than guess.
  first = first == search ? 0 : first + skip - 1;

  Backtrace backtrace;
  backtrace.frames.fill(nullptr);
  int depth = std::clamp(raw_depth - first, 0, kMaxFrames);
  std::copy_n(raw.begin() + first, depth, backtrace.frames.begin());
  backtrace.depth = static_cast<uint64_t>(depth);
  return backtrace;
}

const Backtrace& LastThrowBacktrace() { return last_throw_backtrace; }

ABSL_ATTRIBUTE_NOINLINE ABSL_ATTRIBUTE_NO_TAIL_CALL void
CaptureThrowBacktrace() {
  // Leaves out Capture, this function and the hook that called it.
  Backtrace backtrace = Backtrace::Capture(3);
  last_throw_backtrace = backtrace;
}

std::string FormatBacktrace(const Backtrace& backtrace) {
  std::string out;
  for (uint64_t i = 0; i < backtrace.depth && i < Backtrace::kMaxFrames; ++i) {
    char symbol[1024] = {};
    // Frames are return addresses. A call that never returns (a throw) is
    // often the last instruction of its function, so the address itself may
    // already lie in the next function; one byte back is inside the call.
    const char* address = static_cast<const char*>(backtrace.frames[i]);
    bool found = address != nullptr &&
                 absl::Symbolize(address - 1, symbol, sizeof(symbol));
    fmt::format_to(std::back_inserter(out), "  - {}\n",
                   found ? symbol : "(unknown)");
  }
  return out;
}

}  // namespace torvy::base

#ifdef TORVY_WRAPPED_THROW

extern "C" {

[[noreturn]] void __real___cxa_throw(void* thrown_exception,
                                     std::type_info* type,
                                     void (*destructor)(void*));

// The throw hook: every call of __cxa_throw in the executable arrives here.
ABSL_ATTRIBUTE_NOINLINE void __wrap___cxa_throw(void* thrown_exception,
                                                std::type_info* type,
                                                void (*destructor)(void*)) {
  torvy::base::CaptureThrowBacktrace();
  __real___cxa_throw(thrown_exception, type, destructor);
}

}  // extern "C"

#else

namespace {

using ThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFunction RuntimeThrow() {
  // The next definition after the executable's: libstdc++'s, or a
  // sanitizer's interceptor in front of it.
  static const ThrowFunction runtime_throw = [] {
    auto function =
        reinterpret_cast<ThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (function == nullptr) {
      std::fputs("torvy: the runtime's __cxa_throw was not found\n", stderr);
      std::abort();
    }
    return function;
  }();
  return runtime_throw;
}

}  // namespace

namespace __cxxabiv1 {

// The throw hook. The declaration in <cxxabi.h> makes this the C-linkage
// __cxa_throw, so every throw in the program arrives here.
ABSL_ATTRIBUTE_NOINLINE void __cxa_throw(void* thrown_exception,
                                         std::type_info* type,
                                         void (*destructor)(void*)) {
  torvy::base::CaptureThrowBacktrace();
  RuntimeThrow()(thrown_exception, type, destructor);
  // The runtime's entry does not return; keep the promise if it ever did.
  std::abort();
}

}  // namespace __cxxabiv1

#endif  // TORVY_WRAPPED_THROW
