// Keys during a call, read from standard input only when it is a terminal:
// the terminal is switched to single keys without echo for the call and
// gets its own settings back when the call ends.
#pragma once

#include <termios.h>

namespace iaxphone {

class Keyboard {
  public:
    // Does nothing unless enabled and standard input is a terminal.
    explicit Keyboard(bool enabled);
    ~Keyboard();
    Keyboard(const Keyboard &) = delete;
    Keyboard &operator=(const Keyboard &) = delete;

    bool active() const { return active_; }
    // The next key pressed, or 0 when none is waiting; never blocks.
    int next();

  private:
    bool active_ = false;
    struct termios saved_ {};
};

// What the keys of a call do, for the '?' key and the man page.
inline constexpr const char *kCallKeysHelp =
    "keys: 0-9 * # A-D send DTMF, m mutes, p holds and resumes, s shows the statistics, "
    "h hangs up, ? lists the keys";

} // namespace iaxphone
