/* The smallest iaxkit program, built as C99 against the installed library.
 * With --selftest it starts the library in hook mode (its own send and
 * receive functions instead of a socket), makes a session, sends a ping
 * through the hook and checks what came out. */
#include <iaxkit/iaxkit.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

static int sent_datagrams;
static size_t last_length;

static ssize_t capture_send(int fd, const void *buf, size_t len, int flags,
                            const struct sockaddr *to, socklen_t tolen) {
    (void)fd;
    (void)buf;
    (void)flags;
    (void)to;
    (void)tolen;
    sent_datagrams++;
    last_length = len;
    return (ssize_t)len;
}

static ssize_t nothing_to_read(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                               socklen_t *fromlen) {
    (void)fd;
    (void)buf;
    (void)len;
    (void)flags;
    (void)from;
    (void)fromlen;
    errno = EAGAIN;
    return -1;
}

static int fail(const char *what) {
    fprintf(stderr, "selftest failed: %s (%s)\n", what, iax_errstr);
    return 1;
}

static int selftest(void) {
    iax_session *session;
    iax_event *event;

    iax_set_networking(capture_send, nothing_to_read);
    if (iax_init(4569) != 4569)
        return fail("hook mode start");
    if (iax_get_fd() != -1)
        return fail("hook mode opened a socket");
    session = iax_session_new();
    if (!session)
        return fail("session");
    iax_set_private(session, &sent_datagrams);
    if (iax_get_private(session) != &sent_datagrams)
        return fail("private pointer");
    if (iax_send_ping(session) != 12 || sent_datagrams != 1 || last_length != 12)
        return fail("ping");
    if (iax_time_to_next_event() < 0)
        return fail("the ping is not awaiting its answer");
    event = iax_get_event(0);
    if (event)
        iax_event_free(event);
    iax_destroy(session);
    /* The error text is plain C data the application reads after a failure. */
    if (sizeof iax_errstr != 256 || memchr(iax_errstr, '\0', sizeof iax_errstr) == NULL)
        return fail("iax_errstr");
    printf("ok\n");
    return 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "--selftest") == 0)
        return selftest();
    printf("usage: %s --selftest\n", argv[0]);
    return 0;
}
