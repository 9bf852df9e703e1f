/** @file
 * iaxkit wire format: frame headers, codes, information elements, frame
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

#define IAX_FULL_HEADER_SIZE 12 /**< bytes of an iax_header */
#define IAX_MINI_HEADER_SIZE 4  /**< bytes of an iax_miniheader */
#define IAX_VIDEO_HEADER_SIZE 6 /**< bytes of an iax_videoheader */

/** Full frame header (12 bytes); the payload follows directly. */
struct IAXKIT_PACKED iax_header {
    uint16_t scallno;      /**< bit 15 full-frame flag, bits 14..0 source call number */
    uint16_t dcallno;      /**< bit 15 retransmission flag, bits 14..0 destination call number */
    uint32_t ts;           /**< timestamp in milliseconds */
    uint8_t oseqno;        /**< outbound sequence number */
    uint8_t iseqno;        /**< next inbound sequence number expected */
    uint8_t type;          /**< frame type, IAX_FRAME_* */
    uint8_t subclass_byte; /**< subclass in compressed form */
};
typedef struct iax_header iax_header; /**< see struct iax_header */

/** Mini frame header (4 bytes), voice only. */
struct IAXKIT_PACKED iax_miniheader {
    uint16_t callno; /**< bit 15 always 0, bits 14..0 source call number */
    uint16_t ts;     /**< low 16 bits of the timestamp */
};
typedef struct iax_miniheader iax_miniheader; /**< see struct iax_miniheader */

/** Video mini frame header (6 bytes). */
struct IAXKIT_PACKED iax_videoheader {
    uint16_t zero_word; /**< always 0 */
    uint16_t callno;    /**< bit 15 video flag (1), bits 14..0 source call number */
    uint16_t ts;        /**< bit 15 marker, bits 14..0 low 15 bits of the timestamp */
};
typedef struct iax_videoheader iax_videoheader; /**< see struct iax_videoheader */

/** @name Header flags and masks
 * @{ */
#define IAX_FLAG_FULL 0x8000          /**< in iax_header.scallno */
#define IAX_FLAG_RETRANS 0x8000       /**< in iax_header.dcallno */
#define IAX_FLAG_VIDEO 0x8000         /**< in iax_videoheader.callno */
#define IAX_FLAG_MARKER 0x8000        /**< in iax_videoheader.ts */
#define IAX_FLAG_SC_LOG 0x80          /**< compressed subclass_byte */
#define IAX_FLAG_SC_VIDEO_MARKER 0x40 /**< marker in subclass_byte of a VIDEO full frame */
#define IAX_CALLNO_MASK 0x7fff        /**< the 15 bits of a call number */
#define IAX_SC_SHIFT_MASK 0x1f        /**< the exponent of a compressed subclass_byte */
/** @} */

/* ---- Frame types ------------------------------------------------------- */

/** @name Frame types
 * Values of iax_header::type and iax_frame_desc::frametype.
 * @{ */
#define IAX_FRAME_DTMF 1    /**< a DTMF digit */
#define IAX_FRAME_VOICE 2   /**< audio */
#define IAX_FRAME_VIDEO 3   /**< video */
#define IAX_FRAME_CONTROL 4 /**< call progress (IAX_CONTROL_*) */
#define IAX_FRAME_NULL 5    /**< nothing */
#define IAX_FRAME_IAX 6     /**< protocol commands (IAX_CMD_*) */
#define IAX_FRAME_TEXT 7    /**< text */
#define IAX_FRAME_IMAGE 8   /**< an image */
#define IAX_FRAME_HTML 9    /**< URLs and links (IAX_HTML_*) */
#define IAX_FRAME_CNG 10    /**< comfort noise */
/** @} */

/** @name HTML subclasses
 * Subclasses of IAX_FRAME_HTML frames.
 * @{ */
#define IAX_HTML_URL 1         /**< a URL to show */
#define IAX_HTML_LDCOMPLETE 16 /**< a URL finished loading */
#define IAX_HTML_LINKURL 18    /**< a link URL */
#define IAX_HTML_UNLINK 19     /**< unlink the URL */
#define IAX_HTML_LINKREJECT 20 /**< a link URL refused */
/** @} */

/* ---- IAX commands (subclass of IAX_FRAME_IAX) --------------------------- */

/** @name IAX commands
 * Subclasses of IAX_FRAME_IAX frames, named as the protocol names them.
 * @{ */
#define IAX_CMD_NEW 1          /**< start a call */
#define IAX_CMD_PING 2         /**< ping (answered with PONG) */
#define IAX_CMD_PONG 3         /**< answer to PING, with receive statistics */
#define IAX_CMD_ACK 4          /**< acknowledge a reliable frame */
#define IAX_CMD_HANGUP 5       /**< end the call */
#define IAX_CMD_REJECT 6       /**< refuse the call */
#define IAX_CMD_ACCEPT 7       /**< accept the call */
#define IAX_CMD_AUTHREQ 8      /**< challenge a call */
#define IAX_CMD_AUTHREP 9      /**< answer a challenge */
#define IAX_CMD_INVAL 10       /**< invalid call number or frame */
#define IAX_CMD_LAGRQ 11       /**< lag request */
#define IAX_CMD_LAGRP 12       /**< lag reply */
#define IAX_CMD_REGREQ 13      /**< registration request */
#define IAX_CMD_REGAUTH 14     /**< registration challenge */
#define IAX_CMD_REGACK 15      /**< registration accepted */
#define IAX_CMD_REGREJ 16      /**< registration refused */
#define IAX_CMD_REGREL 17      /**< registration release */
#define IAX_CMD_VNAK 18        /**< ask to resend from a sequence number */
#define IAX_CMD_DPREQ 19       /**< dial-plan request */
#define IAX_CMD_DPREP 20       /**< dial-plan reply */
#define IAX_CMD_DIAL 21        /**< dial a number */
#define IAX_CMD_TXREQ 22       /**< native transfer request */
#define IAX_CMD_TXCNT 23       /**< transfer connect test */
#define IAX_CMD_TXACC 24       /**< transfer connect accepted */
#define IAX_CMD_TXREADY 25     /**< transfer ready */
#define IAX_CMD_TXREL 26       /**< transfer release */
#define IAX_CMD_TXREJ 27       /**< transfer rejected */
#define IAX_CMD_QUELCH 28      /**< stop sending media */
#define IAX_CMD_UNQUELCH 29    /**< resume sending media */
#define IAX_CMD_POKE 30        /**< is this address alive? */
#define IAX_CMD_PAGE 31        /**< paging (reserved) */
#define IAX_CMD_MWI 32         /**< message waiting */
#define IAX_CMD_UNSUPPORTED 33 /**< a command the peer does not know */
#define IAX_CMD_TRANSFER 34    /**< redirect the call to a number */
#define IAX_CMD_PROVISION 35   /**< provisioning */
#define IAX_CMD_FWDOWNLD 36    /**< firmware download request */
#define IAX_CMD_FWDATA 37      /**< firmware data */
#define IAX_CMD_CALLTOKEN 40   /**< a server's demand for a call token (in a CALLTOKEN element) */
/** @} */

/* ---- Control subclasses (subclass of IAX_FRAME_CONTROL) ---------------- */

/** @name Control subclasses
 * Subclasses of IAX_FRAME_CONTROL frames.
 * @{ */
#define IAX_CONTROL_HANGUP 1     /**< other end hung up */
#define IAX_CONTROL_RING 2       /**< local ring */
#define IAX_CONTROL_RINGING 3    /**< remote end is ringing */
#define IAX_CONTROL_ANSWER 4     /**< remote end answered */
#define IAX_CONTROL_BUSY 5       /**< remote end is busy */
#define IAX_CONTROL_TKOFFHK 6    /**< take off hook */
#define IAX_CONTROL_OFFHOOK 7    /**< line is off hook */
#define IAX_CONTROL_CONGESTION 8 /**< congestion */
#define IAX_CONTROL_FLASH 9      /**< flash hook */
#define IAX_CONTROL_WINK 10      /**< wink */
#define IAX_CONTROL_OPTION 11    /**< set an option */
/** @} */

/* ---- Media format bits ------------------------------------------------- */

/** @name Media formats
 * One bit per codec: the subclass of voice frames, the FORMAT element, and OR-ed together the
 * CAPABILITY element.
 * @{ */
#define IAX_FORMAT_G723_1 0x1   /**< G.723.1 */
#define IAX_FORMAT_GSM 0x2      /**< GSM full rate */
#define IAX_FORMAT_ULAW 0x4     /**< G.711 µ-law */
#define IAX_FORMAT_ALAW 0x8     /**< G.711 A-law */
#define IAX_FORMAT_G726 0x10    /**< G.726 (32 kbit/s) */
#define IAX_FORMAT_ADPCM 0x20   /**< IMA ADPCM */
#define IAX_FORMAT_SLINEAR 0x40 /**< 16-bit linear PCM */
#define IAX_FORMAT_LPC10 0x80   /**< LPC-10 */
#define IAX_FORMAT_G729A 0x100  /**< G.729A */
#define IAX_FORMAT_SPEEX 0x200  /**< Speex */
#define IAX_FORMAT_ILBC 0x400   /**< iLBC */
/** @} */

/** @name Sampling rates
 * Bits of the SAMPLINGRATE element.
 * @{ */
#define IAX_RATE_8KHZ 0x01  /**< 8000 Hz */
#define IAX_RATE_11KHZ 0x02 /**< 11025 Hz */
#define IAX_RATE_16KHZ 0x04 /**< 16000 Hz */
#define IAX_RATE_22KHZ 0x08 /**< 22050 Hz */
#define IAX_RATE_44KHZ 0x10 /**< 44100 Hz */
#define IAX_RATE_48KHZ 0x20 /**< 48000 Hz */
/** @} */

/* ---- Information element numbers --------------------------------------- */

/** @name Information element numbers
 * The `ie` argument of the append functions; iax_ie2str gives their names.
 * @{ */
#define IAX_IE_CALLED_NUMBER 1    /**< number or extension being called */
#define IAX_IE_CALLING_NUMBER 2   /**< calling number */
#define IAX_IE_CALLING_ANI 3      /**< calling number ANI for billing */
#define IAX_IE_CALLING_NAME 4     /**< name of the caller */
#define IAX_IE_CALLED_CONTEXT 5   /**< context for the number */
#define IAX_IE_USERNAME 6         /**< user name (peer or user) for authentication */
#define IAX_IE_PASSWORD 7         /**< password in clear */
#define IAX_IE_CAPABILITY 8       /**< formats the sender can take (4 bytes) */
#define IAX_IE_FORMAT 9           /**< desired or chosen format (4 bytes) */
#define IAX_IE_LANGUAGE 10        /**< language */
#define IAX_IE_VERSION 11         /**< protocol version (2 bytes) */
#define IAX_IE_ADSICPE 12         /**< CPE ADSI capability */
#define IAX_IE_DNID 13            /**< originally dialled number */
#define IAX_IE_AUTHMETHODS 14     /**< authentication methods (2 bytes) */
#define IAX_IE_CHALLENGE 15       /**< challenge for MD5 or RSA */
#define IAX_IE_MD5_RESULT 16      /**< MD5 answer to a challenge */
#define IAX_IE_RSA_RESULT 17      /**< RSA answer to a challenge */
#define IAX_IE_APPARENT_ADDR 18   /**< the address the peer sees (16 bytes) */
#define IAX_IE_REFRESH 19         /**< registration refresh, s (2 bytes) */
#define IAX_IE_DPSTATUS 20        /**< dial-plan status (2 bytes) */
#define IAX_IE_CALLNO 21          /**< call number of the peer (2 bytes) */
#define IAX_IE_CAUSE 22           /**< cause in words */
#define IAX_IE_IAX_UNKNOWN 23     /**< the unknown command (1 byte) */
#define IAX_IE_MSGCOUNT 24        /**< messages waiting (2 bytes) */
#define IAX_IE_AUTOANSWER 25      /**< request auto-answer (empty) */
#define IAX_IE_MUSICONHOLD 26     /**< request music on hold (empty or a class) */
#define IAX_IE_TRANSFERID 27      /**< transfer id (4 bytes) */
#define IAX_IE_RDNIS 28           /**< referring DNIS */
#define IAX_IE_PROVISIONING 29    /**< provisioning data */
#define IAX_IE_AESPROVISIONING 30 /**< AES provisioning data */
#define IAX_IE_DATETIME 31        /**< date and time (4 bytes) */
#define IAX_IE_DEVICETYPE 32      /**< device type */
#define IAX_IE_SERVICEIDENT 33    /**< service identifier */
#define IAX_IE_FIRMWAREVER 34     /**< firmware version (2 bytes) */
#define IAX_IE_FWBLOCKDESC 35     /**< firmware block description (4 bytes) */
#define IAX_IE_FWBLOCKDATA 36     /**< firmware block data */
#define IAX_IE_PROVVER 37         /**< provisioning version (4 bytes) */
#define IAX_IE_CALLINGPRES 38     /**< calling presentation (1 byte) */
#define IAX_IE_CALLINGTON 39      /**< calling type of number (1 byte) */
#define IAX_IE_CALLINGTNS 40      /**< calling transit network (2 bytes) */
#define IAX_IE_SAMPLINGRATE 41    /**< supported sampling rates (2 bytes, IAX_RATE_*) */
#define IAX_IE_CAUSECODE 42       /**< hang-up cause code (1 byte) */
#define IAX_IE_ENCRYPTION 43      /**< encryption methods (1 or 2 bytes); never offered */
#define IAX_IE_ENCKEY 44          /**< encryption key; parsed, never printed or used */
#define IAX_IE_CODEC_PREFS 45     /**< codec preference letters */
#define IAX_IE_RR_JITTER 46       /**< receive report: jitter (4 bytes) */
#define IAX_IE_RR_LOSS 47         /**< receive report: loss percent and count (4 bytes) */
#define IAX_IE_RR_PKTS 48         /**< receive report: frames received (4 bytes) */
#define IAX_IE_RR_DELAY 49        /**< receive report: playout delay (2 bytes) */
#define IAX_IE_RR_DROPPED 50      /**< receive report: frames dropped (4 bytes) */
#define IAX_IE_RR_OOO 51          /**< receive report: frames out of order (4 bytes) */
#define IAX_IE_CALLTOKEN 54       /**< call token: empty to offer support, else opaque bytes */
/** @} */

/* ---- Parsed elements --------------------------------------------------- */

/** The result of iax_parse_ies. Text fields point into the parsed payload,
 * where the parser terminated them in place; the record owns nothing and is
 * valid only while that payload buffer lives. A 16- or 8-bit wire value in a
 * 32-bit field is zero-extended. */
struct iax_ies {
    char *called_number;  /**< CALLED NUMBER (null when absent) */
    char *calling_number; /**< CALLING NUMBER (null when absent) */
    char *calling_ani;    /**< CALLING ANI (null when absent) */
    char *calling_name;   /**< CALLING NAME (null when absent) */
    int32_t callington;   /**< -1 when absent */
    int32_t callingtns;   /**< -1 when absent */
    int32_t callingpres;  /**< -1 when absent */
    char *called_context; /**< CALLED CONTEXT (null when absent) */
    char *username;       /**< USERNAME (null when absent) */
    char *password;       /**< PASSWORD (a secret in clear: do not log it) (null when absent) */
    uint32_t capability;  /**< CAPABILITY: IAX_FORMAT_* bits (0 when absent) */
    uint32_t format;      /**< FORMAT: one IAX_FORMAT_* bit (0 when absent) */
    char *codec_prefs;    /**< CODEC_PREFS, one letter per format (null when absent) */
    char *language;       /**< LANGUAGE (null when absent) */
    int32_t version;      /**< VERSION of the protocol (0 when absent) */
    uint16_t adsicpe;     /**< ADSICPE (0 when absent) */
    char *dnid;           /**< DNID (null when absent) */
    char *referring_dnis; /**< RDNIS (null when absent) */
    int32_t authmethods;  /**< AUTHMETHODS: 1 plaintext, 2 MD5, 4 RSA (0 when absent) */
    char *challenge;      /**< CHALLENGE (null when absent) */
    char *md5_result;     /**< MD5 RESULT (null when absent) */
    char *rsa_result;     /**< RSA RESULT (null when absent) */
    /** The 16 bytes of a socket address as the sender keeps it (family in the
     * sender's byte order, then port and address big-endian, then zeros);
     * set only when the element held exactly 16 bytes. Copy it out with
     * memcpy, it may not be aligned. */
    unsigned char *apparent_address;
    uint16_t refresh;        /**< REFRESH in seconds (0 when absent) */
    uint16_t dpstatus;       /**< DPSTATUS (0 when absent) */
    uint16_t callno;         /**< CALLNO (0 when absent) */
    char *cause;             /**< CAUSE, the reason in words (null when absent) */
    uint8_t causecode;       /**< CAUSECODE (0 when absent) */
    uint8_t unknown_command; /**< IAX UNKNOWN: the command the peer did not know (0 when absent) */
    int32_t msgcount;        /**< -1 when absent */
    int32_t autoanswer;      /**< AUTOANSWER: non-zero when present (0 when absent) */
    int32_t musiconhold;     /**< MUSICONHOLD: non-zero when present (0 when absent) */
    uint32_t transferid;     /**< TRANSFERID (0 when absent) */
    uint32_t datetime;       /**< DATETIME, packed as the protocol packs it (0 when absent) */
    char *devicetype;        /**< DEVICETYPE (null when absent) */
    char *serviceident;      /**< SERVICEIDENT (null when absent) */
    int32_t firmwarever;     /**< -1 when absent */
    uint32_t fw_block_desc;  /**< FWBLOCKDESC (0 when absent) */
    unsigned char *fw_block_data;  /**< FWBLOCKDATA bytes (not terminated), null when absent */
    uint8_t fw_block_data_len;     /**< length of fw_block_data (0 when absent) */
    uint32_t provisioning_version; /**< PROVVER (0 when absent) */
    uint16_t samplingrate;         /**< IAX_RATE_8KHZ when absent */
    int32_t provisioning_version_present; /**< non-zero when PROVVER was present (0 when absent) */
    uint32_t rr_jitter; /**< RR_JITTER: the peer’s received jitter, ms (0 when absent) */
    uint32_t rr_loss;   /**< RR_LOSS: loss percent (high byte) and count (0 when absent) */
    uint32_t rr_pkts;   /**< RR_PKTS: frames the peer received (0 when absent) */
    uint16_t rr_delay;  /**< RR_DELAY: the peer’s playout delay, ms (0 when absent) */
    uint32_t rr_dropped; /**< RR_DROPPED: frames the peer’s jitter buffer dropped (0 when absent) */
    uint32_t rr_ooo;     /**< RR_OOO: frames the peer got out of order (0 when absent) */
};
typedef struct iax_ies iax_ies; /**< see struct iax_ies */

/* ---- Element build buffer ---------------------------------------------- */

#define IAX_IEDATA_SIZE 1024   /**< bytes of an element build buffer */
#define IAX_IE_MAX_DATALEN 255 /**< one length byte */

/** Start a build with the whole record zeroed; when done, the first `used`
 * bytes of `bytes` are the frame payload. */
struct iax_ie_data {
    unsigned char bytes[IAX_IEDATA_SIZE]; /**< the elements built so far */
    int32_t used;                         /**< bytes of `bytes` in use */
};
typedef struct iax_ie_data iax_ie_data; /**< see struct iax_ie_data */

/** @name Building element lists
 * Every append function uses only the low 8 bits of `ie` and returns 0, or
 * -1 (buffer unchanged, reason sent to the error hook) when the element does
 * not fit into the buffer, when its data is longer than 255 bytes, or when
 * `ie_buf` is null or its `used` is out of range. None of them allocates.
 * @{ */

/** Appends element `ie` with `datalen` bytes copied from `data` (which may be
 * null only when `datalen` is 0). */
IAXKIT_API int iax_ie_append_raw(iax_ie_data *ie_buf, int ie, const void *data, int datalen);
/** Appends the 16 bytes of the socket address record `addr`. */
IAXKIT_API int iax_ie_append_addr(iax_ie_data *ie_buf, int ie, const struct sockaddr_in *addr);
/** Appends an address of either family in the form APPARENT ADDR carries:
 * an IPv4 `struct sockaddr_in` as its 16 bytes (family in this host's byte
 * order, port and address big-endian, eight zeros), an IPv6 `struct
 * sockaddr_in6` as 28 (family 10 little-endian, port big-endian, flow 0,
 * the 16 address bytes, scope 0); a v4-mapped IPv6 address takes the
 * 16-byte form. Also -1 (error hook) for a null address, one of another
 * family or one shorter than its family's record. */
IAXKIT_API int iax_ie_append_sockaddr(iax_ie_data *ie_buf, int ie, const struct sockaddr *addr,
                                      socklen_t addrlen);
/** Appends `value` as 4 bytes, big-endian. */
IAXKIT_API int iax_ie_append_int(iax_ie_data *ie_buf, int ie, uint32_t value);
/** Appends the low 16 bits of `value` as 2 bytes, big-endian. */
IAXKIT_API int iax_ie_append_short(iax_ie_data *ie_buf, int ie, unsigned int value);
/** Appends the characters of the zero-terminated `str`, without the terminator. */
IAXKIT_API int iax_ie_append_str(iax_ie_data *ie_buf, int ie, const char *str);
/** Appends the low 8 bits of `value` as 1 byte. */
IAXKIT_API int iax_ie_append_byte(iax_ie_data *ie_buf, int ie, unsigned int value);
/** Appends a flag element with no data. */
IAXKIT_API int iax_ie_append(iax_ie_data *ie_buf, int ie);
/** @} */

/** Fills `ies` from the `datalen` payload bytes at `data` and terminates the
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

/** The name of element number `ie`, or "Unknown IE". The text is static. */
IAXKIT_API const char *iax_ie2str(int ie);

/* ---- Frame records ----------------------------------------------------- */

/** A session: one call or registration with one peer. Opaque; made by
 * iax_session_new (or by the library for a call that arrives) and ended by
 * iax_destroy, a hang-up or a rejection. */
typedef struct iax_session iax_session;

#define IAX_DIRECTION_IN 1    /**< iax_frame::io_kind of a received frame */
#define IAX_DIRECTION_OUT 2   /**< iax_frame::io_kind of a frame to send */
#define IAX_FRAME_HEADROOM 64 /**< bytes reserved for the header before the payload */

/** What to send; filled by the caller and only read by the library. */
struct iax_frame_desc {
    int frametype; /**< IAX_FRAME_* */
    int subclass;  /**< command, control, format bit, digit or level; VIDEO: bit 0 marker */
    int datalen;   /**< payload length (0 when none) */
    int samples;   /**< audio samples in a VOICE payload, else 0 */
    int owned;     /**< 0 (iax_frame_wrap stores 0; nothing reads it) */
    int offset;    /**< 0 (iax_frame_wrap stores the headroom size; nothing reads it) */
    const char
        *source_label; /**< who built the frame: "send_command" for every frame the library sends */
    const void *data;  /**< payload bytes, null when datalen is 0 */
};
typedef struct iax_frame_desc iax_frame_desc; /**< see struct iax_frame_desc */

/** An outbound frame: bookkeeping, then the datagram itself. The header is
 * written into the last 12, 6 or 4 bytes of `headroom`, so that header and
 * payload are contiguous from `data` on. */
struct iax_frame {
    iax_session *session; /**< the session the frame belongs to (not owned) */
    uint16_t callno;      /**< our call number when the frame was built */
    uint16_t dcallno;     /**< destination call number written into a full header */
    unsigned char *data;  /**< first byte of the datagram (header, then payload) */
    int datalen;          /**< datagram length, header included */
    int retries_left;     /**< -1: never (or no more) retransmitted */
    uint32_t ts;          /**< the frame's timestamp */
    int retry_interval;   /**< ms until the scheduler next looks at the frame */
    int oseqno;           /**< -1 for mini frames */
    int iseqno;           /**< -1 for mini frames */
    int via_transfer;     /**< non-zero: sent to the session's transfer address */
    int is_final;         /**< non-zero: the session ends once the frame is done with */
    int io_kind;          /**< IAX_DIRECTION_IN or IAX_DIRECTION_OUT */
    iax_frame_desc desc;  /**< copy of the description; data points at `payload` */
    unsigned char headroom[IAX_FRAME_HEADROOM]; /**< room for the header, written at its end */
    IAXKIT_FLEXIBLE_ARRAY_BEGIN
    unsigned char payload[]; /**< desc.datalen bytes */
    IAXKIT_FLEXIBLE_ARRAY_END
};
typedef struct iax_frame iax_frame; /**< see struct iax_frame */

/** Allocates a zeroed record with room for `datalen` payload bytes, sets
 * `io_kind` and counts it (total, and incoming when `io_kind` is 1, else
 * outgoing). Returns null, counting nothing, when memory is short or
 * `datalen` is negative. Release it with iax_frame_free. */
IAXKIT_API iax_frame *iax_frame_new(int io_kind, int datalen);

/** Copies the description into `frame->desc` (spare fields set to 0 and 64),
 * points `frame->desc.data` at `frame->payload` and copies `desc->datalen`
 * payload bytes there (zeros when `desc->data` is null). `frame` may be any
 * record with room for the payload, not only one from iax_frame_new. A
 * negative length copies nothing and is stored as 0. */
IAXKIT_API void iax_frame_wrap(iax_frame *frame, const iax_frame_desc *desc);

/** Releases a record made by iax_frame_new and uncounts it. A record that is
 * not live (released already, or never made by iax_frame_new), or whose
 * `io_kind` is neither 1 nor 2, is not freed: the error hook receives
 * "Attempt to double free frame detected\n". Null is ignored. */
IAXKIT_API void iax_frame_free(iax_frame *frame);

/** The number of live records made by iax_frame_new, of both kinds. */
IAXKIT_API int iax_get_frames(void);
/** The number of live records made by iax_frame_new for incoming frames. */
IAXKIT_API int iax_get_iframes(void);
/** The number of live records made by iax_frame_new for outgoing frames. */
IAXKIT_API int iax_get_oframes(void);

/* ---- Frame trace and output hooks -------------------------------------- */

/** Prints one full frame through the output hook: a header line, a line with
 * timestamp, call numbers and peer address, and for IAX frames one line per
 * element. With `frame`, the header is the one at `frame->data` and `header`
 * is ignored; otherwise `header` points to a received full frame. `rx` is
 * non-zero for a received frame. `datalen` payload bytes must follow the
 * 12-byte header. Prints nothing for a mini frame or when both `frame` and
 * `header` are null; `addr` may be null (printed as 0.0.0.0:0). */
IAXKIT_API void iax_showframe(const iax_frame *frame, const iax_header *header, int rx,
                              const struct sockaddr_in *addr, int datalen);
/** iax_showframe for an address of either family (`addrlen` octets at
 * `addr`, which may be null): the address line names it as "1.2.3.4:4569"
 * or `[2001:db8::1]:4569` inside the brackets of the line. */
IAXKIT_API void iax_showframe_sockaddr(const iax_frame *frame, const iax_header *header, int rx,
                                       const struct sockaddr *addr, socklen_t addrlen, int datalen);

/** Replaces the output hook, which receives the frame trace and the notices
 * of unknown elements (default: the text unchanged to stdout). It takes
 * effect for the next text; a null function keeps the previous hook. */
IAXKIT_API void iax_set_output(void (*func)(const char *text));
/** Replaces the error hook, which receives parser, builder and
 * frame-release errors (default: "WARNING: %s" to stderr). It takes effect
 * for the next text; a null function keeps the previous hook. */
IAXKIT_API void iax_set_error(void (*func)(const char *text));

#ifdef __cplusplus
}
#endif

#endif /* IAXKIT_WIRE_H */
