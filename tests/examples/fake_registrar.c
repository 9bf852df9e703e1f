/* A registrar just big enough to exercise examples/register.c: it answers
 * every REGREQ and REGREL on 127.0.0.1 with a REGACK that grants at most
 * --grant seconds and echoes the sender's apparent address. It does not
 * authenticate. It prints "listening on 127.0.0.1:PORT", then, once a REGREL
 * has been answered (or after --seconds), "N registrations, M releases" and
 * exits 0 only when at least one of each came.
 *
 *   fake_registrar [--grant SECONDS] [--seconds LIMIT] */
#define _POSIX_C_SOURCE 200809L
#include <iaxkit/wire.h>
#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static void put16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

/* The REFRESH the request asked for, or 60 when it named none. */
static unsigned requested_refresh(const unsigned char *ies, int len) {
    int i = 0;
    while (i + 2 <= len && i + 2 + ies[i + 1] <= len) {
        if (ies[i] == IAX_IE_REFRESH && ies[i + 1] == 2)
            return (unsigned)(ies[i + 2] << 8 | ies[i + 3]);
        i += 2 + ies[i + 1];
    }
    return 60;
}

int main(int argc, char **argv) {
    unsigned grant = 60, next_callno = 1;
    int limit = 20, sock, i, registrations = 0, releases = 0;
    struct sockaddr_in addr;
    socklen_t len = sizeof addr;
    time_t deadline;

    for (i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--grant") == 0)
            grant = (unsigned)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--seconds") == 0)
            limit = atoi(argv[i + 1]);
    }
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sock < 0 || bind(sock, (struct sockaddr *)&addr, sizeof addr) != 0 ||
        getsockname(sock, (struct sockaddr *)&addr, &len) != 0) {
        perror("fake_registrar");
        return 1;
    }
    printf("listening on 127.0.0.1:%u\n", (unsigned)ntohs(addr.sin_port));
    fflush(stdout);
    deadline = time(NULL) + limit;

    while (releases == 0 && time(NULL) < deadline) {
        unsigned char in[1500], out[64];
        struct sockaddr_in from;
        socklen_t fromlen = sizeof from;
        struct pollfd pfd = {sock, POLLIN, 0};
        ssize_t n;
        unsigned refresh;
        int used = IAX_FULL_HEADER_SIZE;
        if (poll(&pfd, 1, 200) <= 0)
            continue;
        n = recvfrom(sock, in, sizeof in, 0, (struct sockaddr *)&from, &fromlen);
        /* Only full IAX frames carrying REGREQ or REGREL matter here. */
        if (n < IAX_FULL_HEADER_SIZE || !(in[0] & 0x80) || in[10] != IAX_FRAME_IAX ||
            (in[11] != IAX_CMD_REGREQ && in[11] != IAX_CMD_REGREL))
            continue;
        if (in[11] == IAX_CMD_REGREQ)
            registrations++;
        else
            releases++;
        refresh = requested_refresh(in + IAX_FULL_HEADER_SIZE, (int)n - IAX_FULL_HEADER_SIZE);
        if (refresh > grant)
            refresh = grant;
        /* REGACK: a new call number of ours, theirs as destination, the
         * first of our sequence numbers, theirs acknowledged. */
        put16(out, 0x8000 | next_callno++);
        put16(out + 2, (unsigned)(in[0] << 8 | in[1]) & IAX_CALLNO_MASK);
        memset(out + 4, 0, 4);
        out[7] = 3; /* timestamp */
        out[8] = 0;
        out[9] = (unsigned char)(in[8] + 1);
        out[10] = IAX_FRAME_IAX;
        out[11] = IAX_CMD_REGACK;
        out[used++] = IAX_IE_REFRESH;
        out[used++] = 2;
        put16(out + used, refresh);
        used += 2;
        out[used++] = IAX_IE_APPARENT_ADDR;
        out[used++] = 16;
        memcpy(out + used, &from, 16);
        used += 16;
        sendto(sock, out, (size_t)used, 0, (struct sockaddr *)&from, fromlen);
    }
    printf("%d registrations, %d releases\n", registrations, releases);
    close(sock);
    return registrations > 0 && releases > 0 ? 0 : 1;
}
