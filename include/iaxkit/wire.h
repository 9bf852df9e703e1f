/* iaxkit wire format: frame headers, codes, information elements, frame
 * records and the frame trace.
 *
 * Everything on the wire is big-endian. The header records below describe
 * the byte layout only: their multi-byte fields hold network byte order, and
 * the library itself reads and writes them byte by byte, so a header may sit
 * at any address inside a datagram.
 *
 * Re-entrancy: the output and error hooks are called synchronously from
 * inside the function that produced the text. A hook may log, copy or drop
 * the text; it must not call back into the library (it would run in the
 * middle of a parse, a trace or a send). */
#ifndef IAXKIT_WIRE_H
#define IAXKIT_WIRE_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

#ifndef IAXKIT_API
#if defined(__GNUC__)
#define IAXKIT_API __attribute__((visibility("default")))
#else
#define IAXKIT_API
#endif
#endif

#if defined(__GNUC__)
#define IAXKIT_PACKED __attribute__((packed))
#else
#define IAXKIT_PACKED
#endif

/* Records that end in a flexible array member keep the one C layout in C
 * and C++ alike; C++ has no such member in its standard, so its pedantic
 * warning is silenced around those members only. */
#if defined(__cplusplus) && defined(__GNUC__)
#define IAXKIT_FLEXIBLE_ARRAY_BEGIN                                                                \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wpedantic\"")
#define IAXKIT_FLEXIBLE_ARRAY_END _Pragma("GCC diagnostic pop")
#else
#define IAXKIT_FLEXIBLE_ARRAY_BEGIN
#define IAXKIT_FLEXIBLE_ARRAY_END
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Frame headers ----------------------------------------------------- */

#define IAX_FULL_HEADER_SIZE 12
#define IAX_MINI_HEADER_SIZE 4
#define IAX_VIDEO_HEADER_SIZE 6

/* Full frame header (12 bytes); the payload follows directly. */
struct IAXKIT_PACKED iax_header {
    uint16_t scallno;      /* bit 15 full-frame flag, bits 14..0 source call number */
    uint16_t dcallno;      /* bit 15 retransmission flag, bits 14..0 destination call number */
    uint32_t ts;           /* timestamp in milliseconds */
    uint8_t oseqno;        /* outbound sequence number */
    uint8_t iseqno;        /* next inbound sequence number expected */
    uint8_t type;          /* frame type, IAX_FRAME_* */
    uint8_t subclass_byte; /* subclass in compressed form */
};
typedef struct iax_header iax_header;

/* Mini frame header (4 bytes), voice only. */
struct IAXKIT_PACKED iax_miniheader {
    uint16_t callno; /* bit 15 always 0, bits 14..0 source call number */
    uint16_t ts;     /* low 16 bits of the timestamp */
};
typedef struct iax_miniheader iax_miniheader;

/* Video mini frame header (6 bytes). */
struct IAXKIT_PACKED iax_videoheader {
    uint16_t zero_word; /* always 0 */
    uint16_t callno;    /* bit 15 video flag (1), bits 14..0 source call number */
    uint16_t ts;        /* bit 15 marker, bits 14..0 low 15 bits of the timestamp */
};
typedef struct iax_videoheader iax_videoheader;

/* Header flags. */
#define IAX_FLAG_FULL 0x8000          /* in iax_header.scallno */
#define IAX_FLAG_RETRANS 0x8000       /* in iax_header.dcallno */
#define IAX_FLAG_VIDEO 0x8000         /* in iax_videoheader.callno */
#define IAX_FLAG_MARKER 0x8000        /* in iax_videoheader.ts */
#define IAX_FLAG_SC_LOG 0x80          /* compressed subclass_byte */
#define IAX_FLAG_SC_VIDEO_MARKER 0x40 /* marker in subclass_byte of a VIDEO full frame */
#define IAX_CALLNO_MASK 0x7fff
#define IAX_SC_SHIFT_MASK 0x1f

/* ---- Frame types ------------------------------------------------------- */

#define IAX_FRAME_DTMF 1
#define IAX_FRAME_VOICE 2
#define IAX_FRAME_VIDEO 3
#define IAX_FRAME_CONTROL 4
#define IAX_FRAME_NULL 5
#define IAX_FRAME_IAX 6
#define IAX_FRAME_TEXT 7
#define IAX_FRAME_IMAGE 8
#define IAX_FRAME_HTML 9
#define IAX_FRAME_CNG 10

/* HTML subclasses. */
#define IAX_HTML_URL 1
#define IAX_HTML_LDCOMPLETE 16
#define IAX_HTML_LINKURL 18
#define IAX_HTML_UNLINK 19
#define IAX_HTML_LINKREJECT 20

/* ---- IAX commands (subclass of IAX_FRAME_IAX) --------------------------- */

#define IAX_CMD_NEW 1
#define IAX_CMD_PING 2
#define IAX_CMD_PONG 3
#define IAX_CMD_ACK 4
#define IAX_CMD_HANGUP 5
#define IAX_CMD_REJECT 6
#define IAX_CMD_ACCEPT 7
#define IAX_CMD_AUTHREQ 8
#define IAX_CMD_AUTHREP 9
#define IAX_CMD_INVAL 10
#define IAX_CMD_LAGRQ 11
#define IAX_CMD_LAGRP 12
#define IAX_CMD_REGREQ 13
#define IAX_CMD_REGAUTH 14
#define IAX_CMD_REGACK 15
#define IAX_CMD_REGREJ 16
#define IAX_CMD_REGREL 17
#define IAX_CMD_VNAK 18
#define IAX_CMD_DPREQ 19
#define IAX_CMD_DPREP 20
#define IAX_CMD_DIAL 21
#define IAX_CMD_TXREQ 22
#define IAX_CMD_TXCNT 23
#define IAX_CMD_TXACC 24
#define IAX_CMD_TXREADY 25
#define IAX_CMD_TXREL 26
#define IAX_CMD_TXREJ 27
#define IAX_CMD_QUELCH 28
#define IAX_CMD_UNQUELCH 29
#define IAX_CMD_POKE 30
#define IAX_CMD_PAGE 31
#define IAX_CMD_MWI 32
#define IAX_CMD_UNSUPPORTED 33
#define IAX_CMD_TRANSFER 34
#define IAX_CMD_PROVISION 35
#define IAX_CMD_FWDOWNLD 36
#define IAX_CMD_FWDATA 37

/* ---- Control subclasses (subclass of IAX_FRAME_CONTROL) ---------------- */

#define IAX_CONTROL_HANGUP 1
#define IAX_CONTROL_RING 2
#define IAX_CONTROL_RINGING 3
#define IAX_CONTROL_ANSWER 4
#define IAX_CONTROL_BUSY 5
#define IAX_CONTROL_TKOFFHK 6
#define IAX_CONTROL_OFFHOOK 7
#define IAX_CONTROL_CONGESTION 8
#define IAX_CONTROL_FLASH 9
#define IAX_CONTROL_WINK 10
#define IAX_CONTROL_OPTION 11

/* ---- Media format bits ------------------------------------------------- */

#define IAX_FORMAT_G723_1 0x1
#define IAX_FORMAT_GSM 0x2
#define IAX_FORMAT_ULAW 0x4
#define IAX_FORMAT_ALAW 0x8
#define IAX_FORMAT_G726 0x10
#define IAX_FORMAT_ADPCM 0x20
#define IAX_FORMAT_SLINEAR 0x40
#define IAX_FORMAT_LPC10 0x80
#define IAX_FORMAT_G729A 0x100
#define IAX_FORMAT_SPEEX 0x200
#define IAX_FORMAT_ILBC 0x400

/* SAMPLINGRATE element bits. */
#define IAX_RATE_8KHZ 0x01
#define IAX_RATE_11KHZ 0x02
#define IAX_RATE_16KHZ 0x04
#define IAX_RATE_22KHZ 0x08
#define IAX_RATE_44KHZ 0x10
#define IAX_RATE_48KHZ 0x20

/* ---- Information element numbers --------------------------------------- */

#define IAX_IE_CALLED_NUMBER 1
#define IAX_IE_CALLING_NUMBER 2
#define IAX_IE_CALLING_ANI 3
#define IAX_IE_CALLING_NAME 4
#define IAX_IE_CALLED_CONTEXT 5
#define IAX_IE_USERNAME 6
#define IAX_IE_PASSWORD 7
#define IAX_IE_CAPABILITY 8
#define IAX_IE_FORMAT 9
#define IAX_IE_LANGUAGE 10
#define IAX_IE_VERSION 11
#define IAX_IE_ADSICPE 12
#define IAX_IE_DNID 13
#define IAX_IE_AUTHMETHODS 14
#define IAX_IE_CHALLENGE 15
#define IAX_IE_MD5_RESULT 16
#define IAX_IE_RSA_RESULT 17
#define IAX_IE_APPARENT_ADDR 18
#define IAX_IE_REFRESH 19
#define IAX_IE_DPSTATUS 20
#define IAX_IE_CALLNO 21
#define IAX_IE_CAUSE 22
#define IAX_IE_IAX_UNKNOWN 23
#define IAX_IE_MSGCOUNT 24
#define IAX_IE_AUTOANSWER 25
#define IAX_IE_MUSICONHOLD 26
#define IAX_IE_TRANSFERID 27
#define IAX_IE_RDNIS 28
#define IAX_IE_PROVISIONING 29
#define IAX_IE_AESPROVISIONING 30
#define IAX_IE_DATETIME 31
#define IAX_IE_DEVICETYPE 32
#define IAX_IE_SERVICEIDENT 33
#define IAX_IE_FIRMWAREVER 34
#define IAX_IE_FWBLOCKDESC 35
#define IAX_IE_FWBLOCKDATA 36
#define IAX_IE_PROVVER 37
#define IAX_IE_CALLINGPRES 38
#define IAX_IE_CALLINGTON 39
#define IAX_IE_CALLINGTNS 40
#define IAX_IE_SAMPLINGRATE 41
#define IAX_IE_CAUSECODE 42
#define IAX_IE_CODEC_PREFS 45
#define IAX_IE_RR_JITTER 46
#define IAX_IE_RR_LOSS 47
#define IAX_IE_RR_PKTS 48
#define IAX_IE_RR_DELAY 49
#define IAX_IE_RR_DROPPED 50
#define IAX_IE_RR_OOO 51
#define IAX_IE_CALLTOKEN 54 /* accepted and skipped without a notice */

/* ---- Parsed elements --------------------------------------------------- */

/* The result of iax_parse_ies. Text fields point into the parsed payload,
 * where the parser terminated them in place; the record owns nothing and is
 * valid only while that payload buffer lives. A 16- or 8-bit wire value in a
 * 32-bit field is zero-extended. */
struct iax_ies {
    char *called_number;
    char *calling_number;
    char *calling_ani;
    char *calling_name;
    int32_t callington;  /* -1 when absent */
    int32_t callingtns;  /* -1 when absent */
    int32_t callingpres; /* -1 when absent */
    char *called_context;
    char *username;
    char *password;
    uint32_t capability;
    uint32_t format;
    char *codec_prefs;
    char *language;
    int32_t version;
    uint16_t adsicpe;
    char *dnid;
    char *referring_dnis;
    int32_t authmethods;
    char *challenge;
    char *md5_result;
    char *rsa_result;
    /* The 16 bytes of a socket address as the sender keeps it (family in the
     * sender's byte order, then port and address big-endian, then zeros);
     * set only when the element held exactly 16 bytes. Copy it out with
     * memcpy, it may not be aligned. */
    unsigned char *apparent_address;
    uint16_t refresh;
    uint16_t dpstatus;
    uint16_t callno;
    char *cause;
    uint8_t causecode;
    uint8_t unknown_command;
    int32_t msgcount; /* -1 when absent */
    int32_t autoanswer;
    int32_t musiconhold;
    uint32_t transferid;
    uint32_t datetime;
    char *devicetype;
    char *serviceident;
    int32_t firmwarever; /* -1 when absent */
    uint32_t fw_block_desc;
    unsigned char *fw_block_data;
    uint8_t fw_block_data_len;
    uint32_t provisioning_version;
    uint16_t samplingrate; /* IAX_RATE_8KHZ when absent */
    int32_t provisioning_version_present;
    uint32_t rr_jitter;
    uint32_t rr_loss;
    uint32_t rr_pkts;
    uint16_t rr_delay;
    uint32_t rr_dropped;
    uint32_t rr_ooo;
};
typedef struct iax_ies iax_ies;

/* ---- Element build buffer ---------------------------------------------- */

#define IAX_IEDATA_SIZE 1024
#define IAX_IE_MAX_DATALEN 255 /* one length byte */

/* Start a build with the whole record zeroed; when done, the first `used`
 * bytes of `bytes` are the frame payload. */
struct iax_ie_data {
    unsigned char bytes[IAX_IEDATA_SIZE];
    int32_t used;
};
typedef struct iax_ie_data iax_ie_data;

/* Every append function uses only the low 8 bits of `ie` and returns 0, or -1
 * (buffer unchanged, reason sent to the error hook) when the element does not
 * fit into the buffer, when its data is longer than 255 bytes, or when
 * `ie_buf` is null or its `used` is out of range. None of them allocates. */

/* Appends element `ie` with `datalen` bytes copied from `data` (which may be
 * null only when `datalen` is 0). */
IAXKIT_API int iax_ie_append_raw(iax_ie_data *ie_buf, int ie, const void *data, int datalen);
/* Appends the 16 bytes of the socket address record `addr`. */
IAXKIT_API int iax_ie_append_addr(iax_ie_data *ie_buf, int ie, const struct sockaddr_in *addr);
/* Appends `value` as 4 bytes, big-endian. */
IAXKIT_API int iax_ie_append_int(iax_ie_data *ie_buf, int ie, uint32_t value);
/* Appends the low 16 bits of `value` as 2 bytes, big-endian. */
IAXKIT_API int iax_ie_append_short(iax_ie_data *ie_buf, int ie, unsigned int value);
/* Appends the characters of the zero-terminated `str`, without the terminator. */
IAXKIT_API int iax_ie_append_str(iax_ie_data *ie_buf, int ie, const char *str);
/* Appends the low 8 bits of `value` as 1 byte. */
IAXKIT_API int iax_ie_append_byte(iax_ie_data *ie_buf, int ie, unsigned int value);
/* Appends a flag element with no data. */
IAXKIT_API int iax_ie_append(iax_ie_data *ie_buf, int ie);

/* Fills `ies` from the `datalen` payload bytes at `data` and terminates the
 * text elements in place. `data` must be writable; nothing outside the
 * payload is written (a text element that ends the payload is moved one byte
 * down, over its own length byte, to make room for its zero). Returns 0
 * when the whole payload was taken apart; -1 when an element runs past the
 * end, when one byte is left over, or when `ies` is null, `data` is null
 * with a non-zero length, or `datalen` is negative (then nothing is written).
 * After -1 the record is not to be used. Elements of the wrong length are
 * reported to the error hook and ignored; unknown ones are reported to the
 * output hook and skipped. Allocates nothing. */
IAXKIT_API int iax_parse_ies(iax_ies *ies, unsigned char *data, int datalen);

/* The name of element number `ie`, or "Unknown IE". The text is static. */
IAXKIT_API const char *iax_ie2str(int ie);

/* ---- Frame records ----------------------------------------------------- */

typedef struct iax_session iax_session;

#define IAX_DIRECTION_IN 1
#define IAX_DIRECTION_OUT 2
#define IAX_FRAME_HEADROOM 64

/* What to send; filled by the caller and only read by the library. */
struct iax_frame_desc {
    int frametype; /* IAX_FRAME_* */
    int subclass;  /* command, control, format bit, digit or level; VIDEO: bit 0 marker */
    int datalen;   /* payload length (0 when none) */
    int samples;   /* audio samples in a VOICE payload, else 0 */
    int owned;     /* 0 (iax_frame_wrap stores 0; nothing reads it) */
    int offset;    /* 0 (iax_frame_wrap stores the headroom size; nothing reads it) */
    const char *source_label; /* who built the frame, e.g. "__send_command" */
    const void *data;         /* payload bytes, null when datalen is 0 */
};
typedef struct iax_frame_desc iax_frame_desc;

/* An outbound frame: bookkeeping, then the datagram itself. The header is
 * written into the last 12, 6 or 4 bytes of `headroom`, so that header and
 * payload are contiguous from `data` on. */
struct iax_frame {
    iax_session *session;
    uint16_t callno;     /* our call number when the frame was built */
    uint16_t dcallno;    /* destination call number written into a full header */
    unsigned char *data; /* first byte of the datagram (header, then payload) */
    int datalen;         /* datagram length, header included */
    int retries_left;    /* -1: never (or no more) retransmitted */
    uint32_t ts;         /* the frame's timestamp */
    int retry_interval;  /* ms until the scheduler next looks at the frame */
    int oseqno;          /* -1 for mini frames */
    int iseqno;          /* -1 for mini frames */
    int via_transfer;    /* non-zero: sent to the session's transfer address */
    int is_final;        /* non-zero: the session ends once the frame is done with */
    int io_kind;         /* IAX_DIRECTION_IN or IAX_DIRECTION_OUT */
    iax_frame_desc desc; /* copy of the description; data points at `payload` */
    unsigned char headroom[IAX_FRAME_HEADROOM];
    IAXKIT_FLEXIBLE_ARRAY_BEGIN
    unsigned char payload[]; /* desc.datalen bytes */
    IAXKIT_FLEXIBLE_ARRAY_END
};
typedef struct iax_frame iax_frame;

/* Allocates a zeroed record with room for `datalen` payload bytes, sets
 * `io_kind` and counts it (total, and incoming when `io_kind` is 1, else
 * outgoing). Returns null, counting nothing, when memory is short or
 * `datalen` is negative. Release it with iax_frame_free. */
IAXKIT_API iax_frame *iax_frame_new(int io_kind, int datalen);

/* Copies the description into `frame->desc` (spare fields set to 0 and 64),
 * points `frame->desc.data` at `frame->payload` and copies `desc->datalen`
 * payload bytes there (zeros when `desc->data` is null). `frame` may be any
 * record with room for the payload, not only one from iax_frame_new. A
 * negative length copies nothing and is stored as 0. */
IAXKIT_API void iax_frame_wrap(iax_frame *frame, const iax_frame_desc *desc);

/* Releases a record made by iax_frame_new and uncounts it. A record that is
 * not live (released already, or never made by iax_frame_new), or whose
 * `io_kind` is neither 1 nor 2, is not freed: the error hook receives
 * "Attempt to double free frame detected\n". Null is ignored. */
IAXKIT_API void iax_frame_free(iax_frame *frame);

/* Live records made by iax_frame_new: all, incoming, outgoing. */
IAXKIT_API int iax_get_frames(void);
IAXKIT_API int iax_get_iframes(void);
IAXKIT_API int iax_get_oframes(void);

/* ---- Frame trace and output hooks -------------------------------------- */

/* Prints one full frame through the output hook: a header line, a line with
 * timestamp, call numbers and peer address, and for IAX frames one line per
 * element. With `frame`, the header is the one at `frame->data` and `header`
 * is ignored; otherwise `header` points to a received full frame. `rx` is
 * non-zero for a received frame. `datalen` payload bytes must follow the
 * 12-byte header. Prints nothing for a mini frame or when both `frame` and
 * `header` are null; `addr` may be null (printed as 0.0.0.0:0). */
IAXKIT_API void iax_showframe(const iax_frame *frame, const iax_header *header, int rx,
                              const struct sockaddr_in *addr, int datalen);

/* Replace the output hook (trace, unknown-element notices; default: write
 * the text unchanged to stdout) and the error hook (parser, builder and
 * frame-release errors; default: "WARNING: %s" to stderr). Each takes effect
 * for the next text. A null function keeps the previous hook. */
IAXKIT_API void iax_set_output(void (*func)(const char *text));
IAXKIT_API void iax_set_error(void (*func)(const char *text));

#ifdef __cplusplus
}
#endif

#endif /* IAXKIT_WIRE_H */
