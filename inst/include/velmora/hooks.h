// What the core asks of its host, set once by the host before any work:
// where its error lines go on the calling thread, and how an interrupt
// request (Ctrl-C) is taken. Without a host, error lines are dropped (a
// library must not write to the process's own standard error) and there
// are no interrupts.
#ifndef VELMORA_HOOKS_H
#define VELMORA_HOOKS_H

#include <ostream>
#include <streambuf>

namespace velmora {
namespace hooks {

typedef std::ostream& (*ErrorStream)();
// Throws if the user has asked to interrupt; called on the calling thread
// alone, never on the pool's threads.
typedef void (*InterruptCheck)();

// Takes every character and keeps none, without ever failing, so that the
// stream's state never changes.
class DiscardBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline std::ostream& dropped_errors() {
  static DiscardBuffer buffer;
  static std::ostream sink(&buffer);
  return sink;
}
inline void never_interrupted() {}

struct Hooks {
  ErrorStream error_stream = dropped_errors;
  InterruptCheck check_interrupt = never_interrupted;
};

// One per shared object that includes the core.
inline Hooks& current() {
  static Hooks hooks;
  return hooks;
}

// A null hook puts the default back.
inline void set_error_stream(ErrorStream f) { current().error_stream = f ? f : dropped_errors; }
inline void set_interrupt_check(InterruptCheck f) {
  current().check_interrupt = f ? f : never_interrupted;
}

}  // namespace hooks
}  // namespace velmora

#endif
