// The one table of information elements: number, name, value kind, length
// rule, the iax_ies field it fills and the form the frame trace prints.
// iax_ie2str, iax_parse_ies and iax_showframe all read it.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include <iaxkit/wire.h>

namespace iax {

// How the parser takes an element apart.
enum class ie_value : uint8_t {
    text,     // pointer to the data, terminated in place
    bytes,    // pointer to the data
    address,  // an APPARENT ADDR of 16 (IPv4) or 28 (IPv6) bytes: see below
    extra,    // pointer to the data, into ie_extras rather than iax_ies
    number,   // big-endian unsigned of exactly `length` bytes
    flag,     // presence sets the field to 1, whatever the length
    unparsed, // known by name only; the parser reports it like an unknown one
};

// The type of the iax_ies field at `field`.
enum class ie_store : uint8_t { none, text, bytes, i32, u32, u16, u8 };

// A second field some rows fill.
enum class ie_extra : uint8_t {
    none,
    length_u8,  // the data length, as uint8_t
    present_i32 // 1, as int32_t
};

// How the frame trace prints the value.
enum class ie_dump : uint8_t {
    unnamed, // "Unknown IE %03d  : Present"
    text,
    u32,
    u16,
    u8,
    u8_or_u16, // a number of one or two bytes
    address,
    samplingrate,
    provisioning,
    bytecount,
};

// Elements the public iax_ies has no field for (its size is fixed: the
// applications allocate it). The engine's own parse fills them as well.
struct ie_extras {
    const unsigned char *calltoken = nullptr; // set by an empty element too
    uint8_t calltoken_len = 0;
    // An address element of either length (the public field keeps to the
    // 16-byte form, which is all that older applications can read).
    const unsigned char *address = nullptr;
    uint8_t address_len = 0;
    // Encryption methods asked for (a bit mask of 1 or 2 bytes; AES-128 is
    // 0x0001) and a key: parsed so that they are seen, never acted on.
    const unsigned char *encryption = nullptr;
    uint8_t encryption_len = 0;
    const unsigned char *enckey = nullptr;
    uint8_t enckey_len = 0;
    // The methods of a well-formed ENCRYPTION element, else 0.
    unsigned encryption_methods() const {
        if (!encryption || encryption_len < 1 || encryption_len > 2)
            return 0;
        return encryption_len == 1 ? encryption[0] : (encryption[0] << 8u) | encryption[1];
    }
};

struct ie_row {
    uint8_t number;
    const char *name; // null: the element has no name
    ie_value value;
    int length; // required data length of number and address rows
    std::size_t field;
    ie_store store;
    ie_extra extra;
    std::size_t extra_field;
    ie_dump dump;
    const char *mismatch;       // length message for number and address rows
    bool mismatch_has_expected; // false: the message has the actual length only
};

namespace ie_detail {

constexpr ie_row text(uint8_t no, const char *name, std::size_t field,
                      ie_dump dump = ie_dump::text) {
    return {no, name, ie_value::text, 0,   field, ie_store::text, ie_extra::none,
            0,  dump, nullptr,        true};
}

constexpr ie_row num(uint8_t no, const char *name, int length, std::size_t field, ie_store store,
                     const char *mismatch, bool has_expected = true) {
    const ie_dump dump = length == 4 ? ie_dump::u32 : length == 2 ? ie_dump::u16 : ie_dump::u8;
    return {no, name, ie_value::number, length,      field, store, ie_extra::none,
            0,  dump, mismatch,         has_expected};
}

constexpr ie_row with_extra(ie_row row, ie_extra extra, std::size_t extra_field) {
    row.extra = extra;
    row.extra_field = extra_field;
    return row;
}

constexpr ie_row with_dump(ie_row row, ie_dump dump) {
    row.dump = dump;
    return row;
}

constexpr ie_row other(uint8_t no, const char *name, ie_value value, std::size_t field,
                       ie_store store, ie_dump dump) {
    return {no, name, value, 0, field, store, ie_extra::none, 0, dump, nullptr, true};
}

#define IAX_F(member) offsetof(iax_ies, member)
using S = ie_store;
using D = ie_dump;
using V = ie_value;

inline constexpr ie_row rows[] = {
    text(1, "CALLED NUMBER", IAX_F(called_number)),
    text(2, "CALLING NUMBER", IAX_F(calling_number)),
    text(3, "ANI", IAX_F(calling_ani)),
    text(4, "CALLING NAME", IAX_F(calling_name)),
    text(5, "CALLED CONTEXT", IAX_F(called_context)),
    text(6, "USERNAME", IAX_F(username)),
    // A password is never printed, only its length.
    text(7, "PASSWORD", IAX_F(password), D::bytecount),
    num(8, "CAPABILITY", 4, IAX_F(capability), S::u32,
        "Expecting capability to be %d bytes long but was %d\n"),
    num(9, "FORMAT", 4, IAX_F(format), S::u32, "Expecting format to be %d bytes long but was %d\n"),
    text(10, "LANGUAGE", IAX_F(language)),
    num(11, "VERSION", 2, IAX_F(version), S::i32,
        "Expecting version to be %d bytes long but was %d\n"),
    num(12, "ADSICPE", 2, IAX_F(adsicpe), S::u16,
        "Expecting adsicpe to be %d bytes long but was %d\n"),
    text(13, "DNID", IAX_F(dnid)),
    num(14, "AUTHMETHODS", 2, IAX_F(authmethods), S::i32,
        "Expecting authmethods to be %d bytes long but was %d\n"),
    text(15, "CHALLENGE", IAX_F(challenge)),
    text(16, "MD5 RESULT", IAX_F(md5_result)),
    text(17, "RSA RESULT", IAX_F(rsa_result)),
    {18, "APPARENT ADDRESS", V::address, 16, IAX_F(apparent_address), S::bytes, ie_extra::none, 0,
     D::address, "Expecting apparent address to be %d bytes long but was %d\n", true},
    num(19, "REFRESH", 2, IAX_F(refresh), S::u16,
        "Expecting refresh to be %d bytes long but was %d\n"),
    num(20, "DIALPLAN STATUS", 2, IAX_F(dpstatus), S::u16,
        "Expecting dpstatus to be %d bytes long but was %d\n"),
    num(21, "CALL NUMBER", 2, IAX_F(callno), S::u16,
        "Expecting callno to be %d bytes long but was %d\n"),
    text(22, "CAUSE", IAX_F(cause)),
    num(23, "UNKNOWN IAX CMD", 1, IAX_F(unknown_command), S::u8,
        "Expected single byte Unknown command, but was %d long\n", false),
    num(24, "MESSAGE COUNT", 2, IAX_F(msgcount), S::i32,
        "Expecting msgcount to be %d bytes long but was %d\n"),
    other(25, "AUTO ANSWER REQ", V::flag, IAX_F(autoanswer), S::i32, D::bytecount),
    other(26, nullptr, V::flag, IAX_F(musiconhold), S::i32, D::unnamed),
    num(27, "TRANSFER ID", 4, IAX_F(transferid), S::u32,
        "Expecting transferid to be %d bytes long but was %d\n"),
    text(28, "REFERRING DNIS", IAX_F(referring_dnis)),
    other(29, "PROVISIONING", V::unparsed, 0, S::none, D::provisioning),
    other(30, "AES PROVISIONG", V::unparsed, 0, S::none, D::bytecount),
    num(31, "DATE TIME", 4, IAX_F(datetime), S::u32,
        "Expecting date/time to be %d bytes long but was %d\n"),
    text(32, "DEVICE TYPE", IAX_F(devicetype)),
    text(33, "SERVICE IDENT", IAX_F(serviceident)),
    num(34, "FIRMWARE VER", 2, IAX_F(firmwarever), S::i32,
        "Expecting firmwarever to be %d bytes long but was %d\n"),
    num(35, "FW BLOCK DESC", 4, IAX_F(fw_block_desc), S::u32,
        "Expected block desc to be %d bytes long but was %d\n"),
    with_extra(other(36, "FW BLOCK DATA", V::bytes, IAX_F(fw_block_data), S::bytes, D::bytecount),
               ie_extra::length_u8, IAX_F(fw_block_data_len)),
    with_extra(num(37, "PROVISIONG VER", 4, IAX_F(provisioning_version), S::u32,
                   "Expected provisioning version to be %d bytes long but was %d\n"),
               ie_extra::present_i32, IAX_F(provisioning_version_present)),
    num(38, "CALLING PRESNTN", 1, IAX_F(callingpres), S::i32,
        "Expected single byte callingpres, but was %d long\n", false),
    num(39, "CALLING TYPEOFNUM", 1, IAX_F(callington), S::i32,
        "Expected single byte callington, but was %d long\n", false),
    num(40, "CALLING TRANSITNET", 2, IAX_F(callingtns), S::i32,
        "Expecting callingtns to be %d bytes long but was %d\n"),
    with_dump(num(41, "SAMPLINGRATE", 2, IAX_F(samplingrate), S::u16,
                  "Expecting samplingrate to be %d bytes long but was %d\n"),
              D::samplingrate),
    with_dump(num(42, nullptr, 1, IAX_F(causecode), S::u8,
                  "Expecting causecode to be single byte but was %d\n", false),
              D::unnamed),
    // Seen and traced, never acted on: the library speaks no cipher. A key
    // is never printed, only its length.
    with_extra(
        other(43, "ENCRYPTION", V::extra, offsetof(ie_extras, encryption), S::bytes, D::u8_or_u16),
        ie_extra::length_u8, offsetof(ie_extras, encryption_len)),
    with_extra(other(44, "ENCKEY", V::extra, offsetof(ie_extras, enckey), S::bytes, D::bytecount),
               ie_extra::length_u8, offsetof(ie_extras, enckey_len)),
    text(45, "CODEC_PREFS", IAX_F(codec_prefs)),
    num(46, "RR_JITTER", 4, IAX_F(rr_jitter), S::u32,
        "Expected jitter rr to be %d bytes long but was %d\n"),
    num(47, "RR_LOSS", 4, IAX_F(rr_loss), S::u32,
        "Expected loss rr to be %d bytes long but was %d\n"),
    num(48, "RR_PKTS", 4, IAX_F(rr_pkts), S::u32,
        "Expected packets rr to be %d bytes long but was %d\n"),
    num(49, "RR_DELAY", 2, IAX_F(rr_delay), S::u16,
        "Expected delay rr to be %d bytes long but was %d\n"),
    num(50, "RR_DROPPED", 4, IAX_F(rr_dropped), S::u32,
        "Expected dropped rr to be %d bytes long but was %d\n"),
    num(51, "RR_OOO", 4, IAX_F(rr_ooo), S::u32, "Expected ooo rr to be %d bytes long but was %d\n"),
    // Opaque bytes of any value: the trace prints the length, never the bytes.
    with_extra(
        other(54, "CALLTOKEN", V::extra, offsetof(ie_extras, calltoken), S::bytes, D::bytecount),
        ie_extra::length_u8, offsetof(ie_extras, calltoken_len)),
};

#undef IAX_F

constexpr std::array<uint8_t, 256> build_index() {
    std::array<uint8_t, 256> index{};
    for (auto &slot : index)
        slot = 0xff;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        index[rows[i].number] = static_cast<uint8_t>(i);
    return index;
}

inline constexpr std::array<uint8_t, 256> index = build_index();

} // namespace ie_detail

inline constexpr std::size_t ie_row_count = std::size(ie_detail::rows);

// The row of element number `number` (0..255), or null when it has none.
constexpr const ie_row *find_ie(uint8_t number) {
    const uint8_t i = ie_detail::index[number];
    return i == 0xff ? nullptr : &ie_detail::rows[i];
}

// The name of `number`, or null when it has none.
constexpr const char *ie_name(uint8_t number) {
    const ie_row *row = find_ie(number);
    return row ? row->name : nullptr;
}

// iax_parse_ies without a write: numbers, addresses and flags as it gives
// them, text fields left null, the same reports to the hooks. For a payload
// that is still needed as it came.
// Either fills `extras` (when not null) with the elements iax_ies has no
// field for.
int parse_ies_without_texts(iax_ies *ies, const uint8_t *data, int datalen,
                            ie_extras *extras = nullptr);
// Whether the elements at `data` are well formed: 0 when iax_parse_ies
// would take them, -1 (with its reports of the malformed payload) when it
// would refuse them. Nothing is stored, and nothing is said of single
// elements (an unknown one, a wrong length), which the parse of the same
// payload reports: for a check made ahead of that parse.
int check_ies(const uint8_t *data, int datalen);
// iax_parse_ies for the engine.
int parse_ies(iax_ies *ies, unsigned char *data, int datalen, ie_extras *extras);

} // namespace iax
