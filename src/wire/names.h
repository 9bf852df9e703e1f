// Names of frame types, IAX commands and control subclasses as the frame
// trace prints them (with their trailing blanks, which align the columns).
// One table each, shared by the trace and the engine's own messages.
#pragma once
#include <array>
#include <cstddef>

namespace iax {

inline constexpr std::array<const char *, 9> frame_type_names = {
    "(0?)", "DTMF   ", "VOICE  ", "VIDEO  ", "CONTROL", "NULL   ", "IAX    ", "TEXT   ", "IMAGE  ",
};

// The trace has always spelled UNQUELCH without its E; logs are matched on it.
// Null entries have no name.
inline constexpr std::array<const char *, 41> command_names = {
    "(0?)",      "NEW    ",  "PING   ", "PONG   ", "ACK    ", "HANGUP ",     "REJECT ",
    "ACCEPT ",   "AUTHREQ",  "AUTHREP", "INVAL  ", "LAGRQ  ", "LAGRP  ",     "REGREQ ",
    "REGAUTH",   "REGACK ",  "REGREJ ", "REGREL ", "VNAK   ", "DPREQ  ",     "DPREP  ",
    "DIAL   ",   "TXREQ  ",  "TXCNT  ", "TXACC  ", "TXREADY", "TXREL  ",     "TXREJ  ",
    "QUELCH ",   "UNQULCH",  "POKE",    "PAGE",    "MWI",     "UNSUPPORTED", "TRANSFER",
    "PROVISION", "FWDOWNLD", "FWDATA",  nullptr,   nullptr,   "CALLTOKEN",
};

inline constexpr std::array<const char *, 12> control_names = {
    "(0?)",     "HANGUP ",  "RING   ",     "RINGING", "ANSWER ", "BUSY   ",
    "TKOFFHK ", "OFFHOOK ", "CONGESTION ", "FLASH ",  "WINK ",   "OPTION ",
};

template <std::size_t N>
constexpr const char *name_in(const std::array<const char *, N> &table, int value) {
    return value >= 0 && static_cast<std::size_t>(value) < N ? table[value] : nullptr;
}

// Each returns the trace name, or null when the value has none.
constexpr const char *frame_type_name(int type) {
    return name_in(frame_type_names, type);
}
constexpr const char *command_name(int command) {
    return name_in(command_names, command);
}
constexpr const char *control_name(int control) {
    return name_in(control_names, control);
}

} // namespace iax
