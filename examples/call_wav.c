/* Placing a call and streaming a WAV file into it.
 *
 *   call_wav DIAL_STRING FILE.wav
 *
 * DIAL_STRING is [user[:secret]@]host[:port][/number], for example
 * alice:secret@pbx.example.org/200 (the library answers the server's MD5
 * challenge with the secret). FILE.wav must be 16-bit mono PCM at 8000 Hz.
 * The library owns the socket (socket mode, any free port); the program waits
 * on it with poll() and keeps its own 20 ms clock for the voice frames, which
 * go out in G.711 u-law from the moment the call is answered. At the end of
 * the file it hangs up. Exit status: 0 when the whole file was sent, 1 when
 * the call failed, 2 on a usage error. */
#define _POSIX_C_SOURCE 200809L
#include <iaxkit/iaxkit.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#define SAMPLES_PER_FRAME 160 /* 20 ms at 8 kHz */
#define FRAME_MS 20

/* G.711 u-law of one 16-bit linear sample. */
static unsigned char linear_to_ulaw(int16_t pcm) {
    int sample = pcm, sign = 0, exponent = 7, mask;
    if (sample < 0) {
        sample = -sample;
        sign = 0x80;
    }
    if (sample > 32635)
        sample = 32635;
    sample += 0x84;
    for (mask = 0x4000; (sample & mask) == 0 && exponent > 0; mask >>= 1)
        exponent--;
    return (unsigned char)~(sign | (exponent << 4) | ((sample >> (exponent + 3)) & 0x0f));
}

static uint32_t le32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Reads the header chunks of a WAV file up to its sample data; 0 when it is
 * 16-bit mono PCM at 8000 Hz. */
static int open_wav(FILE *f) {
    unsigned char chunk[8], fmt[16];
    int have_fmt = 0;
    if (fread(chunk, 1, 4, f) != 4 || memcmp(chunk, "RIFF", 4) != 0 || fread(chunk, 1, 8, f) != 8 ||
        memcmp(chunk + 4, "WAVE", 4) != 0)
        return -1;
    while (fread(chunk, 1, 8, f) == 8) {
        uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16) {
            if (fread(fmt, 1, 16, f) != 16 || fseek(f, (long)(size - 16 + (size & 1)), SEEK_CUR))
                return -1;
            /* PCM, 1 channel, 8000 Hz, 16 bits. */
            have_fmt = fmt[0] == 1 && fmt[1] == 0 && fmt[2] == 1 && fmt[3] == 0 &&
                       le32(fmt + 4) == 8000 && fmt[14] == 16;
        } else if (memcmp(chunk, "data", 4) == 0) {
            return have_fmt ? 0 : -1;
        } else if (fseek(f, (long)(size + (size & 1)), SEEK_CUR)) {
            return -1;
        }
    }
    return -1;
}

/* One frame of u-law from the file; the number of samples read (0 at the
 * end). A short last frame is padded with silence. */
static int read_frame(FILE *f, unsigned char *ulaw) {
    unsigned char pcm[SAMPLES_PER_FRAME * 2];
    size_t got = fread(pcm, 2, SAMPLES_PER_FRAME, f), i;
    for (i = 0; i < SAMPLES_PER_FRAME; i++)
        ulaw[i] = linear_to_ulaw(i < got ? (int16_t)(pcm[2 * i] | pcm[2 * i + 1] << 8) : 0);
    return (int)got;
}

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
    iax_session *call;
    FILE *wav;
    int answered = 0, ended = 0, failed = 0;
    long frames_sent = 0;
    int64_t next_frame = 0;

    if (argc != 3) {
        fprintf(stderr, "usage: %s DIAL_STRING FILE.wav\n", argv[0]);
        return 2;
    }
    wav = fopen(argv[2], "rb");
    if (!wav || open_wav(wav) != 0) {
        fprintf(stderr, "%s: not a 16-bit mono 8000 Hz PCM WAV file\n", argv[2]);
        return 2;
    }
    if (iax_init(-1) < 0) { /* any free UDP port */
        fprintf(stderr, "iax_init: %s", iax_errstr);
        return 1;
    }
    call = iax_session_new();
    if (!call || iax_call(call, "100", "call_wav example", argv[1], NULL, 0, IAX_FORMAT_ULAW,
                          IAX_FORMAT_ULAW) < 0) {
        fprintf(stderr, "iax_call: %s\n", iax_errstr);
        return 1;
    }
    while (!ended) {
        struct pollfd pfd = {iax_get_fd(), POLLIN, 0};
        int timeout = iax_time_to_next_event();
        iax_event *ev;
        /* Wake for the library's next timer, for the next voice frame to
         * send, and at least every 20 ms: what the far end sends waits in
         * the jitter buffer for its playout time. */
        int64_t until_frame = answered ? next_frame - now_ms() : FRAME_MS;
        if (until_frame < 0)
            until_frame = 0;
        if (until_frame > FRAME_MS)
            until_frame = FRAME_MS;
        if (timeout < 0 || until_frame < timeout)
            timeout = (int)until_frame;
        if (poll(&pfd, 1, timeout) < 0 && errno != EINTR)
            break;
        while (!ended && (ev = iax_get_event(0)) != NULL) {
            switch (ev->kind) {
            case IAX_EV_ACCEPT:
                printf("accepted, format %u\n", (unsigned)ev->ies.format);
                break;
            case IAX_EV_ANSWER:
                printf("answered: streaming %s\n", argv[2]);
                answered = 1;
                next_frame = now_ms();
                break;
            case IAX_EV_HANGUP: /* the session has ended with the event */
                printf("the far end hung up: %s\n", ev->ies.cause ? ev->ies.cause : "");
                ended = failed = 1;
                break;
            case IAX_EV_REJECT:
                printf("rejected: %s\n", ev->ies.cause ? ev->ies.cause : "");
                ended = failed = 1;
                break;
            case IAX_EV_BUSY:
                printf("busy\n");
                iax_hangup(call, "Busy");
                ended = failed = 1;
                break;
            case IAX_EV_TIMEOUT:
                printf("no answer from the far end\n");
                iax_destroy(call);
                ended = failed = 1;
                break;
            default:
                break;
            }
            iax_event_free(ev);
        }
        /* Every frame that is due now, so that a late wake-up catches up. */
        while (answered && !ended && now_ms() >= next_frame) {
            unsigned char ulaw[SAMPLES_PER_FRAME];
            if (read_frame(wav, ulaw) == 0) {
                printf("sent %ld frames; hanging up\n", frames_sent);
                iax_hangup(call, "Normal clearing");
                ended = 1;
                break;
            }
            if (iax_send_voice(call, IAX_FORMAT_ULAW, ulaw, SAMPLES_PER_FRAME, SAMPLES_PER_FRAME) <
                0) {
                fprintf(stderr, "send: %s\n", iax_errstr);
                iax_hangup(call, "Send failure");
                ended = failed = 1;
                break;
            }
            frames_sent++;
            next_frame += FRAME_MS;
        }
    }
    fclose(wav);
    return failed ? 1 : 0;
}
