#include "keys.h"

#include <unistd.h>

namespace iaxphone {

Keyboard::Keyboard(bool enabled) {
    if (!enabled || isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_) != 0)
        return;
    struct termios raw = saved_;
    // Single keys without echo; signals (Ctrl-C) stay as they were.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

Keyboard::~Keyboard() {
    if (active_)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

int Keyboard::next() {
    if (!active_)
        return 0;
    unsigned char c;
    return read(STDIN_FILENO, &c, 1) == 1 ? c : 0;
}

} // namespace iaxphone
