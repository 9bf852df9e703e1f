/*
 * Sends the wire code's text through two replaceable hooks, one for output and one for errors.
 * Both sit in one static object that starts with stdio defaults, and a reset puts those back. The
 * setters ignore null, so the senders can call a hook without checking it.
 */
#include "wire/state.h"

#include <cstdarg>
#include <cstdio>

#include <iaxkit/wire.h>

namespace iax {
namespace {

struct wire_state {
    text_hook output;
    text_hook error;
};

void default_output(const char *text) {
    std::fputs(text, stdout);
}

void default_error(const char *text) {
    std::fprintf(stderr, "WARNING: %s", text);
}

constexpr wire_state initial_state() {
    return wire_state{default_output, default_error};
}

wire_state state = initial_state();

constexpr std::size_t text_buffer_size = 1024;

} // namespace

void wire_reset_state() {
    state = initial_state();
}

void wire_output(const char *text) {
    state.output(text);
}

void wire_error(const char *text) {
    state.error(text);
}

namespace {

void vsend(text_hook hook, const char *fmt, va_list ap) {
    char text[text_buffer_size];
    // vsnprintf terminates the text within the buffer, so one of 1024 bytes or more reaches the
    // hook as its first 1023.
    std::vsnprintf(text, sizeof text, fmt, ap);
    hook(text);
}

} // namespace

void wire_outputf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsend(state.output, fmt, ap);
    va_end(ap);
}

void wire_errorf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsend(state.error, fmt, ap);
    va_end(ap);
}

} // namespace iax

extern "C" {

void iax_set_output(void (*func)(const char *text)) {
    if (func)
        iax::state.output = func;
}

void iax_set_error(void (*func)(const char *text)) {
    if (func)
        iax::state.error = func;
}
}
