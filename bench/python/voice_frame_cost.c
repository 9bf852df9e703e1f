/* The C path of voice_frame_cost.py: the library calls itself over loopback
 * UDP in hook mode on a socket of its own (as the Python package runs it),
 * jitter buffer off, and sends FRAMES G.711 frames one at a time, each read
 * back before the next. Prints the CPU time per frame sent and received. */
#include <iaxkit/iaxkit.h>

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

static int g_fd = -1;

static ssize_t hook_send(int fd, const void *buf, size_t len, int flags, const struct sockaddr *to,
                         socklen_t tolen) {
    (void)fd;
    return sendto(g_fd, buf, len, flags, to, tolen);
}

static ssize_t hook_recv(int fd, void *buf, size_t len, int flags, struct sockaddr *from,
                         socklen_t *fromlen) {
    (void)fd;
    return recvfrom(g_fd, buf, len, flags | MSG_DONTWAIT, from, fromlen);
}

static double cpu_seconds(void) {
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* One event handled as the package does: voice counted for its session. */
static int pump(iax_session *callee, long *received, iax_session **incoming, int *answered) {
    iax_event *ev = iax_get_event(0);
    if (!ev)
        return 0;
    if (ev->kind == IAX_EV_VOICE && ev->session == callee && ev->datalen > 0)
        ++*received;
    else if (ev->kind == IAX_EV_NEW)
        *incoming = ev->session;
    else if (ev->kind == IAX_EV_ANSWER)
        *answered = 1;
    iax_event_free(ev);
    return 1;
}

int main(int argc, char **argv) {
    long frames = argc > 1 ? atol(argv[1]) : 20000;
    g_fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (g_fd < 0 || bind(g_fd, (struct sockaddr *)&a, sizeof a) < 0 ||
        getsockname(g_fd, (struct sockaddr *)&a, &alen) < 0) {
        perror("socket");
        return 1;
    }
    iax_set_networking(hook_send, hook_recv);
    iax_disable_jitterbuffer();
    iax_init(ntohs(a.sin_port));
    char dial[64];
    snprintf(dial, sizeof dial, "127.0.0.1:%d/bench", ntohs(a.sin_port));
    iax_session *caller = iax_session_new();
    iax_call(caller, NULL, NULL, dial, NULL, 0, IAX_FORMAT_ULAW, IAX_FORMAT_ULAW);
    iax_session *callee = NULL;
    long received = 0;
    int answered = 0;
    while (!callee)
        pump(NULL, &received, &callee, &answered);
    iax_accept(callee, IAX_FORMAT_ULAW);
    iax_answer(callee);
    while (!answered)
        pump(callee, &received, &callee, &answered);
    unsigned char payload[160] = {0};
    double start = cpu_seconds();
    for (long i = 1; i <= frames; ++i) {
        iax_send_voice(caller, IAX_FORMAT_ULAW, payload, sizeof payload, 160);
        while (received < i)
            pump(callee, &received, &callee, &answered);
    }
    double cpu = cpu_seconds() - start;
    iax_hangup(caller, NULL);
    printf("c: %ld frames, %.2f us CPU per frame sent and received\n", frames, cpu / frames * 1e6);
    return 0;
}
