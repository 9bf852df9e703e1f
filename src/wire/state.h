// Library-wide state of the wire code: the output and error hooks. Nothing
// else in src/wire/ is global.
#pragma once
#include <cstddef>

namespace iax {

using text_hook = void (*)(const char *text);

// Restores the default hooks. The engine's library reset calls it.
void wire_reset_state();

// Hand one complete text to a hook.
void wire_output(const char *text);
void wire_error(const char *text);

// printf-style forms, formatted into a bounded buffer (cut at 1023 bytes).
void wire_outputf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void wire_errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace iax
