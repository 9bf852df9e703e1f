/* iaxkit: an IAX2 (RFC 5456) client library over UDP/IPv4.
 *
 * One include gives an application everything: this header pulls in the
 * wire format (<iaxkit/wire.h>) and the jitter buffer (<iaxkit/jitter.h>).
 *
 * Threads: the library has none and takes no locks. All work, timers
 * included, happens inside the calls the application makes, chiefly
 * iax_get_event(). Never call into the library from two threads at once.
 *
 * Re-entrancy: the send and receive hooks (iax_set_networking,
 * iax_set_sendto) and the output hooks (iax_set_output, iax_set_error,
 * jb_setoutput) run inside library calls. A send hook may record or forward
 * the datagram and may queue datagrams for a later read; it must not call
 * back into the library. An output hook must only consume its text.
 *
 * Results: operations return 0 or more on success (send operations the
 * byte count of the datagram sent), -1 on failure (and -2 from the send
 * path for a frame whose type byte is 0). Failures the application should be
 * able to read are also written to iax_errstr, which a success never clears.
 */
#ifndef IAXKIT_IAXKIT_H
#define IAXKIT_IAXKIT_H

/* ---- Version ------------------------------------------------------------ */

/* The version of these headers. The build takes the project's version from
 * these three lines; iax_version() reports the library actually loaded. The
 * shared library's SONAME stays libiaxkit.so.0 for the whole 0.x series. */
#define IAXKIT_VERSION_MAJOR 0
#define IAXKIT_VERSION_MINOR 1
#define IAXKIT_VERSION_PATCH 0
#define IAXKIT_VERSION_TEXT_(x) #x
#define IAXKIT_VERSION_TEXT(x) IAXKIT_VERSION_TEXT_(x)
/* "MAJOR.MINOR.PATCH", for example "0.1.0". */
#define IAXKIT_VERSION_STRING                                                                      \
    IAXKIT_VERSION_TEXT(IAXKIT_VERSION_MAJOR)                                                      \
    "." IAXKIT_VERSION_TEXT(IAXKIT_VERSION_MINOR) "." IAXKIT_VERSION_TEXT(IAXKIT_VERSION_PATCH)

#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <iaxkit/wire.h>
#include <iaxkit/jitter.h>

#ifndef IAXKIT_API
#if defined(__GNUC__)
#define IAXKIT_API __attribute__((visibility("default")))
#else
#define IAXKIT_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Event kinds ------------------------------------------------------- */

#define IAX_EV_NEW 0
#define IAX_EV_ACCEPT 1
#define IAX_EV_HANGUP 2
#define IAX_EV_REJECT 3
#define IAX_EV_VOICE 4
#define IAX_EV_DTMF 5
#define IAX_EV_TIMEOUT 6
#define IAX_EV_LAGRQ 7
#define IAX_EV_LAGRP 8
#define IAX_EV_RINGING 9
#define IAX_EV_PING 10
#define IAX_EV_PONG 11
#define IAX_EV_BUSY 12
#define IAX_EV_ANSWER 13
#define IAX_EV_IMAGE 14
#define IAX_EV_AUTHREQ 15
#define IAX_EV_REGACK 18
#define IAX_EV_URL 19
#define IAX_EV_LOADCOMPLETE 20
#define IAX_EV_TXREL 21
#define IAX_EV_DPREP 23
#define IAX_EV_QUELCH 25
#define IAX_EV_UNQUELCH 26
#define IAX_EV_UNLINK 27
#define IAX_EV_LINKREJECT 28
#define IAX_EV_TEXT 29
#define IAX_EV_REGREJ 30
#define IAX_EV_LINKURL 31
#define IAX_EV_CNG 32
#define IAX_EV_POKE 33
#define IAX_EV_VIDEO 34
#define IAX_EV_TXREJ 1001
#define IAX_EV_TXREADY 1003
#define IAX_EV_NULL 65535

/* ---- Records ------------------------------------------------------------ */

/* A session (call, registration, ...). Opaque; `iax_session` is declared in
 * <iaxkit/wire.h>. A session pointer goes stale when the session is
 * destroyed; events already handed out keep the stale pointer. */

/* One event handed to the application by iax_get_event(). The record and its
 * payload are one allocation; release it with iax_event_free() exactly once.
 * The text and byte fields of `ies` point into `data`. */
struct iax_event {
    int32_t kind;         /* IAX_EV_* */
    int32_t subclass;     /* digit, media format, noise level or HTML subclass; else 0 */
    uint32_t ts;          /* frame timestamp in ms (lag in ms for IAX_EV_LAGRP) */
    iax_session *session; /* not owned; stale after the session is destroyed */
    int32_t datalen;      /* payload bytes in data */
    struct iax_ies ies;   /* parsed information elements of IAX frames */
    IAXKIT_FLEXIBLE_ARRAY_BEGIN
    unsigned char data[]; /* payload, directly behind the record */
    IAXKIT_FLEXIBLE_ARRAY_END
};
typedef struct iax_event iax_event;

/* Statistics of one direction of a call. */
struct iax_netstat {
    int32_t jitter;       /* ms */
    int32_t loss_percent; /* 0..100 */
    int32_t loss_count;   /* frames lost */
    int32_t packets;      /* frames received (0 is reported as 1) */
    int32_t delay;        /* playout delay minus the minimum delay, ms */
    int32_t dropped;      /* frames dropped by the jitter buffer */
    int32_t ooo;          /* frames that arrived out of order */
};
typedef struct iax_netstat iax_netstat;

/* Send and receive functions with exactly the POSIX types, so sendto and
 * recvfrom themselves are valid values. */
typedef ssize_t (*iax_sendto_t)(int, const void *, size_t, int, const struct sockaddr *, socklen_t);
typedef ssize_t (*iax_recvfrom_t)(int, void *, size_t, int, struct sockaddr *, socklen_t *);

/* Text of the last failure an operation reported this way (zero-terminated,
 * never cleared by a success). */
IAXKIT_API extern char iax_errstr[256];

/* ---- Start-up and settings --------------------------------------------- */

/* The version of the library actually loaded, "MAJOR.MINOR.PATCH" (static
 * text, never null, never to be freed). It can differ from the headers'
 * IAXKIT_VERSION_STRING when a program runs against a newer 0.x library. */
IAXKIT_API const char *iax_version(void);

/* Starts the library. Socket mode: binds a non-blocking UDP socket on `port`
 * (0 means 4569, a negative value any free port, a positive value its low 16
 * bits; a port in use falls back to a free one) and returns the bound port,
 * 0 when already started, -1 on failure (see iax_errstr; a failed start can be
 * retried). Hook mode (a receive hook installed with iax_set_networking):
 * opens nothing and returns `port`. Both modes randomise the first call
 * number. */
IAXKIT_API int iax_init(int port);
/* The library's socket, -1 before a successful start and in hook mode. */
IAXKIT_API int iax_get_fd(void);
/* Installs the send and receive functions; call before iax_init to select
 * hook mode. A null function keeps the previous one. Sessions created earlier
 * keep the send function they copied. */
IAXKIT_API void iax_set_networking(iax_sendto_t sendto_hook, iax_recvfrom_t recvfrom_hook);
/* Replaces the send function of one session; a null function keeps the
 * previous one. */
IAXKIT_API void iax_set_sendto(iax_session *session, iax_sendto_t sendto_hook);
IAXKIT_API void iax_enable_debug(void);
IAXKIT_API void iax_disable_debug(void);
IAXKIT_API void iax_enable_jitterbuffer(void);
IAXKIT_API void iax_disable_jitterbuffer(void);
/* target_extra for the jitter buffers of sessions created afterwards; -1
 * keeps the jitter buffer's own default. */
IAXKIT_API void iax_set_jb_target_extra(int64_t value);
/* Hands call numbers and transfer ids to the platform's rand, seeded with
 * the current time in whole seconds. Without this call they come from the
 * operating system's random source, so that two processes started in the
 * same second do not pick the same call numbers. */
IAXKIT_API void iax_seed_random(void);
/* A random value of 0 or more: rand's next value once iax_seed_random was
 * called, otherwise 31 bits from the operating system's random source. */
IAXKIT_API int iax_random(void);

/* Automatic answers to challenges (AUTHREQ, REGAUTH) and iax_auth_reply
 * send MD5 RESULT when MD5 is offered with a challenge. Otherwise: */
#define IAX_AUTH_ALLOW_PLAINTEXT 0 /* PASSWORD (the secret in clear) when plaintext is offered */
#define IAX_AUTH_MD5_ONLY 1        /* never PASSWORD: the secret is never sent in clear */
/* Sets the policy above (the default is IAX_AUTH_ALLOW_PLAINTEXT); any other
 * value is ignored. A challenge that gets no answer under it (RSA only, or
 * plaintext under IAX_AUTH_MD5_ONLY) reaches the application as
 * IAX_EV_AUTHREQ, or ends a registration with IAX_EV_REGREJ. */
IAXKIT_API void iax_set_auth_policy(int policy);

/* ---- Sessions ----------------------------------------------------------- */

/* A new session with the next call number, or null when memory is short. */
IAXKIT_API iax_session *iax_session_new(void);
/* Destroys a session: cancels its queued frames, frees its queued events and
 * jitter buffer. Harmless on a pointer that is no longer live. */
IAXKIT_API void iax_destroy(iax_session *session);
/* Destroys *sessionp and sets *sessionp to null. */
IAXKIT_API void iax_session_destroy(iax_session **sessionp);
IAXKIT_API struct sockaddr_in iax_get_peer_addr(iax_session *session);
IAXKIT_API void iax_set_private(iax_session *session, void *data);
IAXKIT_API void *iax_get_private(iax_session *session);
IAXKIT_API uint32_t iax_session_get_capability(iax_session *session);

/* ---- Events and the loop ------------------------------------------------ */

/* Runs due timers, drains jitter buffers, optionally waits, reads at most one
 * datagram and returns at most one event (null when there is none now).
 * blocking != 0 waits for the socket until the next timer is due (without a
 * limit when no timer is queued). Without a socket of the library's own
 * (hook mode, or before iax_init) there is nothing to wait on: a blocking
 * call then returns at once like a non-blocking one, and the application
 * waits on its own descriptor for at most iax_time_to_next_event() ms. */
IAXKIT_API iax_event *iax_get_event(int blocking);
/* Milliseconds until the next timer is due, 0 when one is due, -1 when none
 * is queued. */
IAXKIT_API int iax_time_to_next_event(void);
/* Releases an event; for IAX_EV_HANGUP and IAX_EV_REJECT the session is
 * destroyed first (harmless when it already was). */
IAXKIT_API void iax_event_free(iax_event *event);
/* Processes one datagram the application received itself (`len` bytes at
 * `buf` from `addr`; the bytes are only read) and returns the event it gives
 * at once, or null. The event has passed the same hand-out step as those of
 * iax_get_event: PING, POKE and LAGRQ are answered (and not returned), and
 * the session of a HANGUP or REJECT is destroyed. Events the datagram queued
 * (voice, most signalling) come out of later iax_get_event calls. */
IAXKIT_API iax_event *iax_net_process(const unsigned char *buf, int len,
                                      const struct sockaddr_in *addr);

/* ---- Calls -------------------------------------------------------------- */

/* Places a call. dial_string: [user[:secret]@]host[:port][/number[@context]].
 * Returns the send result of the NEW (0 or more), or -1 (see iax_errstr). */
IAXKIT_API int iax_call(iax_session *session, const char *caller_number, const char *caller_name,
                        const char *dial_string, const char *lang, int wait, int format,
                        int capability);
/* Appends the letter of `format` to the codec preference list and returns it.
 * The list holds at most 31 letters: when it is full nothing is added and the
 * result is 0 (the NUL character). */
IAXKIT_API char iax_pref_codec_add(iax_session *session, unsigned int format);
/* Removes every occurrence of the letter of `format` from the list. */
IAXKIT_API void iax_pref_codec_del(iax_session *session, unsigned int format);
/* Writes up to max_count format masks in list order; returns their number.
 * A letter that stands for no single format ('A', or any character outside
 * 'B'..'a' in a list a caller sent) is written as 0. */
IAXKIT_API int iax_pref_codec_get(iax_session *session, unsigned int *formats, int max_count);
IAXKIT_API int iax_accept(iax_session *session, int format);
IAXKIT_API int iax_answer(iax_session *session);
/* Sends a final REJECT ("Unspecified" when reason is null); the session is
 * destroyed when the send succeeded. */
IAXKIT_API int iax_reject(iax_session *session, const char *reason);
/* Sends a final HANGUP ("Normal clearing" when reason is null); the session is
 * destroyed when the send succeeded. */
IAXKIT_API int iax_hangup(iax_session *session, const char *reason);
/* Answers an AUTHREQ: MD5 RESULT when `methods` has the MD5 bit (value 2) and a challenge is
 * given, else PASSWORD when `methods` has the plaintext bit (value 1) and the
 * policy of iax_set_auth_policy allows it. -1 with nothing sent when neither
 * applies (see iax_errstr). `password` must not be null. */
IAXKIT_API int iax_auth_reply(iax_session *session, const char *password, const char *challenge,
                              int methods);

/* ---- Registration ------------------------------------------------------- */

IAXKIT_API int iax_register(iax_session *session, const char *server, const char *peer,
                            const char *secret, int refresh);
IAXKIT_API int iax_unregister(iax_session *session, const char *server, const char *peer,
                              const char *secret, const char *reason);

/* ---- Transfer ----------------------------------------------------------- */

/* Redirects the call to `number` (TRANSFER); returns 0. */
IAXKIT_API int iax_transfer(iax_session *session, const char *number);
/* Starts a native transfer that lets the peers of two calls talk directly;
 * 0 when both requests were sent, -1 otherwise. */
IAXKIT_API int iax_setup_transfer(iax_session *leg_a, iax_session *leg_b);

/* ---- Media and signalling ----------------------------------------------- */

IAXKIT_API int iax_send_dtmf(iax_session *session, char digit);
/* Returns 0 and sends nothing while the peer has quelched the session. */
IAXKIT_API int iax_send_voice(iax_session *session, int format, const void *data, int datalen,
                              int samples);
IAXKIT_API int iax_send_cng(iax_session *session, int level, const void *data, int datalen);
IAXKIT_API int iax_send_image(iax_session *session, int format, const void *data, int datalen);
/* `format` bit 0 is the video marker. Returns 0 while quelched. */
IAXKIT_API int iax_send_video(iax_session *session, int format, const void *data, int datalen,
                              int force_full);
/* Pieces of one video frame share the timestamp taken by piece 0. */
IAXKIT_API int iax_send_video_trunk(iax_session *session, int format, const void *data, int datalen,
                                    int force_full, int piece_no);
/* Non-zero `mode`: received video bypasses the jitter buffer. Returns 0. */
IAXKIT_API int iax_video_bypass_jitter(iax_session *session, int mode);
IAXKIT_API int iax_ring_announce(iax_session *session);
IAXKIT_API int iax_busy(iax_session *session);
IAXKIT_API int iax_congestion(iax_session *session);
IAXKIT_API int iax_send_text(iax_session *session, const char *text);
IAXKIT_API int iax_sendurl(iax_session *session, const char *url);
IAXKIT_API int iax_send_url(iax_session *session, const char *url, int link);
IAXKIT_API int iax_load_complete(iax_session *session);
IAXKIT_API int iax_send_unlink(iax_session *session);
IAXKIT_API int iax_send_link_reject(iax_session *session);
IAXKIT_API int iax_send_ping(iax_session *session);
IAXKIT_API int iax_lag_request(iax_session *session);
IAXKIT_API int iax_dial(iax_session *session, const char *number);
IAXKIT_API int iax_dialplan_request(iax_session *session, const char *number);
IAXKIT_API int iax_quelch(iax_session *session);
IAXKIT_API int iax_unquelch(iax_session *session);
/* QUELCH, asking for music on hold when `moh` is non-zero; -1 while the
 * peer has quelched this side. */
IAXKIT_API int iax_quelch_moh(iax_session *session, int moh);

/* ---- Statistics --------------------------------------------------------- */

/* Fills the round-trip estimate and both directions' statistics; -1 without
 * writing anything when `session` is not live. */
IAXKIT_API int iax_get_netstats(iax_session *session, int *rtt, iax_netstat *local,
                                iax_netstat *remote);

#ifdef __cplusplus
}
#endif

#endif /* IAXKIT_IAXKIT_H */
