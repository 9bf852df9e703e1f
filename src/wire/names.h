// The codes of frame types, IAX commands, control subclasses and HTML
// subclasses, each written once as a keyed table with the name the frame
// trace prints (trailing blanks align its columns; a null name prints as the
// number). An index by code is built at compile time; the trace, the name
// functions and the dispatch tables' own checks read these tables.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include <iaxkit/wire.h>

namespace iax {

struct code_row {
    int code;
    const char *name; // as the trace prints it; null: printed as "(N?)"
};

namespace names_detail {

// The trace has no name for HTML and CNG frames: it prints their numbers.
inline constexpr code_row frame_types[] = {
    {IAX_FRAME_DTMF, "DTMF   "},    {IAX_FRAME_VOICE, "VOICE  "}, {IAX_FRAME_VIDEO, "VIDEO  "},
    {IAX_FRAME_CONTROL, "CONTROL"}, {IAX_FRAME_NULL, "NULL   "},  {IAX_FRAME_IAX, "IAX    "},
    {IAX_FRAME_TEXT, "TEXT   "},    {IAX_FRAME_IMAGE, "IMAGE  "}, {IAX_FRAME_HTML, nullptr},
    {IAX_FRAME_CNG, nullptr},
};

// Logs are matched on the trace's UNQULCH, so the missing E stays.
inline constexpr code_row commands[] = {
    {IAX_CMD_NEW, "NEW    "},
    {IAX_CMD_PING, "PING   "},
    {IAX_CMD_PONG, "PONG   "},
    {IAX_CMD_ACK, "ACK    "},
    {IAX_CMD_HANGUP, "HANGUP "},
    {IAX_CMD_REJECT, "REJECT "},
    {IAX_CMD_ACCEPT, "ACCEPT "},
    {IAX_CMD_AUTHREQ, "AUTHREQ"},
    {IAX_CMD_AUTHREP, "AUTHREP"},
    {IAX_CMD_INVAL, "INVAL  "},
    {IAX_CMD_LAGRQ, "LAGRQ  "},
    {IAX_CMD_LAGRP, "LAGRP  "},
    {IAX_CMD_REGREQ, "REGREQ "},
    {IAX_CMD_REGAUTH, "REGAUTH"},
    {IAX_CMD_REGACK, "REGACK "},
    {IAX_CMD_REGREJ, "REGREJ "},
    {IAX_CMD_REGREL, "REGREL "},
    {IAX_CMD_VNAK, "VNAK   "},
    {IAX_CMD_DPREQ, "DPREQ  "},
    {IAX_CMD_DPREP, "DPREP  "},
    {IAX_CMD_DIAL, "DIAL   "},
    {IAX_CMD_TXREQ, "TXREQ  "},
    {IAX_CMD_TXCNT, "TXCNT  "},
    {IAX_CMD_TXACC, "TXACC  "},
    {IAX_CMD_TXREADY, "TXREADY"},
    {IAX_CMD_TXREL, "TXREL  "},
    {IAX_CMD_TXREJ, "TXREJ  "},
    {IAX_CMD_QUELCH, "QUELCH "},
    {IAX_CMD_UNQUELCH, "UNQULCH"},
    {IAX_CMD_POKE, "POKE"},
    {IAX_CMD_PAGE, "PAGE"},
    {IAX_CMD_MWI, "MWI"},
    {IAX_CMD_UNSUPPORTED, "UNSUPPORTED"},
    {IAX_CMD_TRANSFER, "TRANSFER"},
    {IAX_CMD_PROVISION, "PROVISION"},
    {IAX_CMD_FWDOWNLD, "FWDOWNLD"},
    {IAX_CMD_FWDATA, "FWDATA"},
    {IAX_CMD_CALLTOKEN, "CALLTOKEN"},
};
// Numbers below the last command that name none.
inline constexpr int unassigned_commands[] = {38, 39};

inline constexpr code_row controls[] = {
    {IAX_CONTROL_HANGUP, "HANGUP "},   {IAX_CONTROL_RING, "RING   "},
    {IAX_CONTROL_RINGING, "RINGING"},  {IAX_CONTROL_ANSWER, "ANSWER "},
    {IAX_CONTROL_BUSY, "BUSY   "},     {IAX_CONTROL_TKOFFHK, "TKOFFHK "},
    {IAX_CONTROL_OFFHOOK, "OFFHOOK "}, {IAX_CONTROL_CONGESTION, "CONGESTION "},
    {IAX_CONTROL_FLASH, "FLASH "},     {IAX_CONTROL_WINK, "WINK "},
    {IAX_CONTROL_OPTION, "OPTION "},
};

// The trace prints HTML subclasses as numbers; the table keys the checks of
// the HTML dispatch rows, and the names are for the reader.
inline constexpr code_row html_subclasses[] = {
    {IAX_HTML_URL, "URL"},       {IAX_HTML_LDCOMPLETE, "LDCOMPLETE"}, {IAX_HTML_LINKURL, "LINKURL"},
    {IAX_HTML_UNLINK, "UNLINK"}, {IAX_HTML_LINKREJECT, "LINKREJECT"},
};

// Every code fits a byte and appears once, in ascending order.
template <std::size_t N>
constexpr bool keyed_once(const code_row (&rows)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (rows[i].code < 0 || rows[i].code > 255)
            return false;
        if (i > 0 && rows[i].code <= rows[i - 1].code)
            return false;
    }
    return true;
}

template <std::size_t N>
constexpr bool has_row(const code_row (&rows)[N], int code) {
    for (const code_row &r : rows)
        if (r.code == code)
            return true;
    return false;
}

// Every number from 1 to the last code has exactly one row, or is one of
// `gaps` and has none.
template <std::size_t N, std::size_t G = 1>
constexpr bool covers_from_one(const code_row (&rows)[N], const int (&gaps)[G] = {0}) {
    for (int code = 1; code <= rows[N - 1].code; ++code) {
        bool gap = false;
        for (int g : gaps)
            gap = gap || g == code;
        if (has_row(rows, code) == gap)
            return false;
    }
    return true;
}

static_assert(keyed_once(frame_types) && covers_from_one(frame_types),
              "one row for every frame type from DTMF to CNG");
static_assert(keyed_once(commands) && covers_from_one(commands, unassigned_commands),
              "one row for every IAX command from NEW to CALLTOKEN");
static_assert(keyed_once(controls) && covers_from_one(controls),
              "one row for every control from HANGUP to OPTION");
static_assert(keyed_once(html_subclasses), "one row for every HTML subclass");

// Row positions by code; 0xff: no row.
template <std::size_t N>
constexpr std::array<uint8_t, 256> index_of(const code_row (&rows)[N]) {
    std::array<uint8_t, 256> index{};
    index.fill(0xff);
    for (std::size_t i = 0; i < N; ++i)
        index[static_cast<std::size_t>(rows[i].code)] = static_cast<uint8_t>(i);
    return index;
}

inline constexpr auto frame_type_index = index_of(frame_types);
inline constexpr auto command_index = index_of(commands);
inline constexpr auto control_index = index_of(controls);
inline constexpr auto html_index = index_of(html_subclasses);

constexpr bool indexed(const std::array<uint8_t, 256> &index, int code) {
    return code >= 0 && code <= 255 && index[static_cast<std::size_t>(code)] != 0xff;
}

template <std::size_t N>
constexpr const code_row *find(const code_row (&rows)[N], const std::array<uint8_t, 256> &index,
                               int code) {
    return indexed(index, code) ? &rows[index[static_cast<std::size_t>(code)]] : nullptr;
}

} // namespace names_detail

// True when the code names a frame type, command, control or HTML subclass.
constexpr bool is_frame_type(int type) {
    return names_detail::indexed(names_detail::frame_type_index, type);
}
constexpr bool is_command(int command) {
    return names_detail::indexed(names_detail::command_index, command);
}
constexpr bool is_control(int control) {
    return names_detail::indexed(names_detail::control_index, control);
}
constexpr bool is_html_subclass(int subclass) {
    return names_detail::indexed(names_detail::html_index, subclass);
}

// The row of a code, or null when the code names nothing.
constexpr const code_row *find_frame_type(int type) {
    return names_detail::find(names_detail::frame_types, names_detail::frame_type_index, type);
}
constexpr const code_row *find_command(int command) {
    return names_detail::find(names_detail::commands, names_detail::command_index, command);
}
constexpr const code_row *find_control(int control) {
    return names_detail::find(names_detail::controls, names_detail::control_index, control);
}

// Each returns the trace name, or null when the value has none.
constexpr const char *frame_type_name(int type) {
    const code_row *r = find_frame_type(type);
    return r ? r->name : nullptr;
}
constexpr const char *command_name(int command) {
    const code_row *r = find_command(command);
    return r ? r->name : nullptr;
}
constexpr const char *control_name(int control) {
    const code_row *r = find_control(control);
    return r ? r->name : nullptr;
}

// The last command number in use: the size of a by-command index.
inline constexpr int last_command =
    names_detail::commands[std::size(names_detail::commands) - 1].code;

// ---- Tables keyed by these codes elsewhere (the dispatch rows) -----------

// True when every row's key (the member `Key`) is a code `known` accepts,
// and no two rows share a key.
template <auto Key, typename Row, std::size_t N>
constexpr bool keyed_by(const Row (&rows)[N], bool (*known)(int)) {
    for (std::size_t i = 0; i < N; ++i) {
        if (!known(rows[i].*Key))
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (rows[j].*Key == rows[i].*Key)
                return false;
    }
    return true;
}

// The rows by key, for keys below `Slots` (null: no row). Built at compile
// time from a table keyed_by accepts.
template <auto Key, std::size_t Slots, typename Row, std::size_t N>
constexpr std::array<const Row *, Slots> index_by_key(const Row (&rows)[N]) {
    std::array<const Row *, Slots> index{};
    for (const Row &r : rows)
        index[static_cast<std::size_t>(r.*Key)] = &r;
    return index;
}

} // namespace iax
