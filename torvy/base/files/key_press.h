// Waits on a background thread for one key on the terminal while the program
// does something else, e.g. "Press spacebar to skip".
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "torvy/base/files/file.h"

namespace torvy::base {

// KeyPressListener
//
// Switches the terminal out of canonical mode (echo untouched) while it
// listens, and calls `callback` once, on its own thread, when `key` is read;
// other keys are consumed and ignored. The terminal's attributes are
// restored when the listener ends. On a descriptor that is not a terminal it
// works as a plain reader. The callback must be thread-safe, e.g. set an
// atomic flag the waiting code polls.
class KeyPressListener {
 public:
  KeyPressListener(File& terminal, char key, std::function<void()> callback);
  KeyPressListener(const KeyPressListener&) = delete;
  KeyPressListener& operator=(const KeyPressListener&) = delete;
  // Stops listening without calling the callback, unless it already ran.
  ~KeyPressListener();

 private:
  void Run(File& terminal, char key, const std::function<void()>& callback);

  std::atomic<bool> stop_ = false;
  // Wakes the thread out of poll(2) when the listener is destroyed.
  Pipe wake_;
  std::thread thread_;
};

}  // namespace torvy::base
