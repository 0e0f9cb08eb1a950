// What the core asks of its host, set once by the host before any work:
// where its error lines go on the calling thread, and how an interrupt
// request (Ctrl-C) is taken. Without a host, std::cerr and no interrupts.
#ifndef VELMORA_HOOKS_H
#define VELMORA_HOOKS_H

#include <iostream>
#include <ostream>

namespace velmora {
namespace hooks {

typedef std::ostream& (*ErrorStream)();
// Throws if the user has asked to interrupt; called on the calling thread
// alone, never on the pool's threads.
typedef void (*InterruptCheck)();

inline std::ostream& standard_error() { return std::cerr; }
inline void never_interrupted() {}

struct Hooks {
  ErrorStream error_stream = standard_error;
  InterruptCheck check_interrupt = never_interrupted;
};

// One per shared object that includes the core.
inline Hooks& current() {
  static Hooks hooks;
  return hooks;
}

// A null hook puts the default back.
inline void set_error_stream(ErrorStream f) { current().error_stream = f ? f : standard_error; }
inline void set_interrupt_check(InterruptCheck f) {
  current().check_interrupt = f ? f : never_interrupted;
}

}  // namespace hooks
}  // namespace velmora

#endif
