/* Answering calls from the application's own poll loop.
 *
 * The application owns the UDP socket: it installs send and receive hooks
 * before iax_init (hook mode), waits with poll() on its socket for at most
 * iax_time_to_next_event() ms, hands each datagram it reads to
 * iax_net_process(), and calls iax_get_event(0) for what the library's timers
 * and jitter buffers have due, on a tick of at most one voice frame. Each call that arrives is
 * accepted in G.711 u-law, rung and answered; its voice frames are counted until it ends.
 *
 *   answer_poll [--port N] [--calls N]
 *
 * --port 0 (the default) binds any free port. The program prints
 * "listening on 127.0.0.1:PORT", then one line per call that ends, and exits
 * 0 after --calls calls (default 1) have ended. */
#define _POSIX_C_SOURCE 200809L
#include <iaxkit/iaxkit.h>
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_CALLS 16
#define FRAME_MS 20

static int app_socket = -1;

/* The library's send hook: its datagrams leave through our socket. */
static ssize_t send_on_app_socket(int fd, const void *buf, size_t len, int flags,
                                  const struct sockaddr *to, socklen_t tolen) {
    (void)fd;
    return sendto(app_socket, buf, len, flags, to, tolen);
}

/* The library's receive hook: we read the socket ourselves and pass each
 * datagram to iax_net_process, so the library never finds one waiting. */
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

/* What the application keeps per call. */
struct call {
    iax_session *session; /* compared only, once the call has ended */
    int number;
    long voice_frames;
    long voice_bytes;
};

static struct call calls[MAX_CALLS];
static int calls_started, calls_ended;

/* The call of a session, found by the pointer: for HANGUP the session has
 * already ended, so the pointer may be compared but not passed to the
 * library any more. */
static struct call *call_of(const iax_session *session) {
    int i;
    for (i = 0; i < MAX_CALLS; i++)
        if (calls[i].session && calls[i].session == session)
            return &calls[i];
    return NULL;
}

static void on_new_call(iax_session *session, const iax_event *ev) {
    struct call *c = NULL;
    int i;
    for (i = 0; i < MAX_CALLS && !c; i++)
        if (!calls[i].session)
            c = &calls[i];
    if (!c || !(ev->ies.capability & IAX_FORMAT_ULAW)) {
        iax_reject(session, c ? "No common codec" : "Too many calls");
        return;
    }
    memset(c, 0, sizeof *c);
    c->session = session;
    c->number = ++calls_started;
    printf("call %d from \"%s\" <%s> to %s\n", c->number,
           ev->ies.calling_name ? ev->ies.calling_name : "",
           ev->ies.calling_number ? ev->ies.calling_number : "",
           ev->ies.called_number ? ev->ies.called_number : "(no number)");
    iax_accept(session, IAX_FORMAT_ULAW);
    iax_ring_announce(session);
    iax_answer(session);
}

static void on_call_end(struct call *c, const char *how) {
    if (!c)
        return;
    printf("call %d %s: %ld voice frames, %ld bytes\n", c->number, how, c->voice_frames,
           c->voice_bytes);
    fflush(stdout);
    c->session = NULL;
    calls_ended++;
}

static void handle(iax_event *ev) {
    struct call *c = call_of(ev->session);
    switch (ev->kind) {
    case IAX_EV_NEW:
        on_new_call(ev->session, ev);
        break;
    case IAX_EV_VOICE:
        if (c) {
            c->voice_frames++;
            c->voice_bytes += ev->datalen;
        }
        break;
    case IAX_EV_HANGUP:
        on_call_end(c, "hung up");
        break;
    case IAX_EV_TIMEOUT:
        /* The caller went silent: end the call from this side. */
        if (c) {
            iax_hangup(ev->session, "Timed out");
            on_call_end(c, "timed out");
        }
        break;
    default:
        break;
    }
    iax_event_free(ev);
}

static int open_socket(int port) {
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    app_socket = socket(AF_INET, SOCK_DGRAM, 0);
    if (app_socket < 0)
        return -1;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(app_socket, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(app_socket, (struct sockaddr *)&addr, &len) != 0)
        return -1;
    return ntohs(addr.sin_port);
}

int main(int argc, char **argv) {
    int port = 0, wanted = 1, i, bound;
    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = atoi(argv[++i]);
        else if (strcmp(argv[i], "--calls") == 0 && i + 1 < argc)
            wanted = atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--port N] [--calls N]\n", argv[0]);
            return 2;
        }
    }
    bound = open_socket(port);
    if (bound < 0) {
        perror("socket");
        return 1;
    }
    /* Hook mode: the library opens no socket of its own. */
    iax_set_networking(send_on_app_socket, nothing_to_read);
    if (iax_init(bound) < 0) {
        fprintf(stderr, "iax_init: %s\n", iax_errstr);
        return 1;
    }
    printf("listening on 127.0.0.1:%d\n", bound);
    fflush(stdout);

    while (calls_ended < wanted) {
        struct pollfd pfd = {app_socket, POLLIN, 0};
        /* Sleep until a datagram comes or the library's next timer is due,
         * and at most one voice frame's time (20 ms): received audio waits
         * in the jitter buffers for its playout time and is played on that
         * tick. */
        int timeout = iax_time_to_next_event();
        iax_event *ev;
        if (timeout < 0 || timeout > FRAME_MS)
            timeout = FRAME_MS;
        if (poll(&pfd, 1, timeout) < 0 && errno != EINTR) {
            perror("poll");
            return 1;
        }
        if (pfd.revents & POLLIN) {
            unsigned char buf[4096];
            struct sockaddr_in from;
            socklen_t fromlen = sizeof from;
            ssize_t n =
                recvfrom(app_socket, buf, sizeof buf, 0, (struct sockaddr *)&from, &fromlen);
            if (n > 0 && (ev = iax_net_process(buf, (int)n, &from)) != NULL)
                handle(ev);
        }
        /* Timers, retransmissions and the media the jitter buffers hold. */
        while ((ev = iax_get_event(0)) != NULL)
            handle(ev);
    }
    close(app_socket);
    return 0;
}
