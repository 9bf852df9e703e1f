/* Registering with a server and keeping the registration fresh.
 *
 *   register SERVER USER SECRET [--refresh SECONDS] [--renewals N]
 *
 * SERVER is host or host:port. The program registers USER (the library
 * answers the server's challenge with SECRET, by MD5 when the server offers
 * it), prints what the server granted, and registers again when three
 * quarters of the granted time have passed. The library does not renew a
 * registration by itself: each renewal is a new exchange on a new session.
 * After N renewals (without --renewals: until SIGINT or SIGTERM) it
 * unregisters and exits 0; it exits 1 when the server refuses or does not
 * answer, 2 on a usage error. */
#define _POSIX_C_SOURCE 200809L
#include <iaxkit/iaxkit.h>
#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop_requested;

static void request_stop(int signo) {
    (void)signo;
    stop_requested = 1;
}

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Prints the address the server sees us at, from the 16 bytes of its
 * APPARENT ADDRESS element (port and address big-endian at offsets 2 and 4). */
static void print_apparent_address(const unsigned char *sa) {
    struct in_addr addr;
    char text[INET_ADDRSTRLEN];
    memcpy(&addr, sa + 4, sizeof addr);
    if (inet_ntop(AF_INET, &addr, text, sizeof text))
        printf(", seen at %s:%u", text, (unsigned)(sa[2] << 8 | sa[3]));
}

/* Sends one registration (or, with `leave`, the unregistration) on a new
 * session; the answer comes back as an event of that session. */
static iax_session *start_exchange(const char *server, const char *user, const char *secret,
                                   int refresh, int leave) {
    iax_session *s = iax_session_new();
    int sent;
    if (!s)
        return NULL;
    sent = leave ? iax_unregister(s, server, user, secret, "Program exit")
                 : iax_register(s, server, user, secret, refresh);
    if (sent < 0) {
        fprintf(stderr, "%s: %s\n", leave ? "iax_unregister" : "iax_register", iax_errstr);
        iax_destroy(s);
        return NULL;
    }
    return s;
}

int main(int argc, char **argv) {
    const char *server, *user, *secret;
    int refresh = 60, renewals = -1, registrations = 0, leaving = 0, i;
    int64_t renew_at = -1;
    iax_session *pending;

    if (argc < 4) {
        fprintf(stderr, "usage: %s SERVER USER SECRET [--refresh S] [--renewals N]\n", argv[0]);
        return 2;
    }
    server = argv[1];
    user = argv[2];
    secret = argv[3];
    for (i = 4; i < argc; i++) {
        if (strcmp(argv[i], "--refresh") == 0 && i + 1 < argc)
            refresh = atoi(argv[++i]);
        else if (strcmp(argv[i], "--renewals") == 0 && i + 1 < argc)
            renewals = atoi(argv[++i]);
        else {
            fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            return 2;
        }
    }
    signal(SIGINT, request_stop);
    signal(SIGTERM, request_stop);

    /* A registration carries no media: without the jitter buffer each
     * answer is handed out as it arrives, and the library's own timers are
     * all the wait needs to watch. */
    iax_disable_jitterbuffer();
    if (iax_init(-1) < 0) {
        fprintf(stderr, "iax_init: %s", iax_errstr);
        return 1;
    }
    pending = start_exchange(server, user, secret, refresh, 0);
    if (!pending)
        return 1;

    for (;;) {
        struct pollfd pfd = {iax_get_fd(), POLLIN, 0};
        int timeout = iax_time_to_next_event();
        iax_event *ev;
        if (renew_at >= 0) {
            int64_t until = renew_at - now_ms();
            if (until < 0)
                until = 0;
            if (timeout < 0 || until < timeout)
                timeout = (int)until;
        }
        if (poll(&pfd, 1, timeout) < 0 && errno != EINTR)
            return 1;
        while ((ev = iax_get_event(0)) != NULL) {
            int kind = ev->kind;
            if (ev->session != pending) {
                iax_event_free(ev);
                continue;
            }
            if (kind == IAX_EV_REGACK && leaving) {
                printf("unregistered\n");
                iax_event_free(ev);
                iax_destroy(pending);
                return 0;
            }
            if (kind == IAX_EV_REGACK) {
                /* The server may grant less than was asked (0: what we asked). */
                int granted = ev->ies.refresh ? ev->ies.refresh : refresh;
                printf("registered as %s for %d s", user, granted);
                if (ev->ies.apparent_address)
                    print_apparent_address(ev->ies.apparent_address);
                if (ev->ies.msgcount > 0)
                    printf(", %d messages", ev->ies.msgcount);
                printf("\n");
                fflush(stdout);
                registrations++;
                renew_at = now_ms() + (int64_t)granted * 750;
            } else if (kind == IAX_EV_REGREJ || kind == IAX_EV_TIMEOUT) {
                fprintf(stderr, "%s: %s\n", kind == IAX_EV_REGREJ ? "refused" : "no answer",
                        ev->ies.cause ? ev->ies.cause : "");
                iax_event_free(ev);
                iax_destroy(pending);
                return 1;
            }
            iax_event_free(ev);
            if (kind == IAX_EV_REGACK) {
                /* This exchange is over; the next one gets its own session. */
                iax_destroy(pending);
                pending = NULL;
            }
        }
        if (!pending && !leaving &&
            (stop_requested || (renewals >= 0 && registrations > renewals))) {
            leaving = 1;
            renew_at = -1;
            pending = start_exchange(server, user, secret, refresh, 1);
            if (!pending)
                return 1;
        } else if (!pending && renew_at >= 0 && now_ms() >= renew_at) {
            renew_at = -1;
            pending = start_exchange(server, user, secret, refresh, 0);
            if (!pending)
                return 1;
        }
    }
}
