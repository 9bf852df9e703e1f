/* The jitter buffer on its own, with no protocol around it.
 *
 * A sender produces a 20 ms voice frame every 20 ms; the network delays each
 * by 40 to 100 ms (a fixed pseudo-random pattern) and loses every 37th. The
 * receiver puts each frame into the buffer when it arrives and, on its own
 * 10 ms tick, asks the buffer what to play: a frame, a concealment for one
 * that is missing, or nothing. Every time is an integer millisecond on the
 * receiver's clock; the buffer never reads a clock itself.
 *
 * Run without arguments, it plays 10 s of stream and prints what happened;
 * it exits 0 when every frame sent was either played, concealed, dropped or
 * known lost, and the data of every frame taken out came back intact. */
#include <iaxkit/jitter.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define FRAME_MS 20
#define FRAMES 500
#define LOSE_EVERY 37

/* The network's delay for frame i, in ms: 40..100, repeatable. */
static int64_t network_delay(int i) {
    uint32_t x = (uint32_t)i * 2654435761u;
    return 40 + (int64_t)(x >> 16) % 61;
}

int main(void) {
    jb_buffer *jb = jb_new();
    jb_conf conf = {0};
    jb_info info;
    jb_frame frame;
    int seq[FRAMES]; /* the data each frame points to: its own number */
    int played = 0, concealed = 0, dropped = 0, lost = 0, bad = 0;
    int next_to_send = 0;
    int64_t now;

    if (!jb) {
        fprintf(stderr, "jb_new: out of memory\n");
        return 1;
    }
    /* Grow to at most 200 ms above the minimum delay; keep the default
     * safety margin (-1 means the default, 40 ms). */
    conf.jitter_cap = 200;
    conf.resync_limit = 1000;
    conf.target_extra = -1;
    jb_setconf(jb, &conf);

    for (now = 0; now < FRAMES * FRAME_MS + 1000; now += 10) {
        /* Frames whose arrival time has come enter the buffer. Frame i is sent
         * at i * 20 ms and arrives after its network delay. */
        while (next_to_send < FRAMES &&
               next_to_send * FRAME_MS + network_delay(next_to_send) <= now) {
            int i = next_to_send++;
            if (i % LOSE_EVERY == 0) {
                lost++;
                continue;
            }
            seq[i] = i;
            /* JB_RESULT_DROP: the buffer refused it (too late); the data
             * stays ours, and here it needs no releasing. */
            if (jb_put(jb, &seq[i], JB_FRAME_VOICE, FRAME_MS, (int64_t)i * FRAME_MS, now) ==
                JB_RESULT_DROP)
                dropped++;
        }
        /* Nothing is due before jb_next(): a real receiver would sleep until
         * then (or until the next datagram). */
        if (jb_next(jb) > now)
            continue;
        switch (jb_get(jb, &frame, now, FRAME_MS)) {
        case JB_RESULT_OK:
            if (*(int *)frame.data * FRAME_MS != frame.ts)
                bad++;
            played++;
            break;
        case JB_RESULT_INTERP:
            concealed++; /* play FRAME_MS of concealment here */
            break;
        case JB_RESULT_DROP:
            dropped++; /* the frame came too late to be played: release it */
            break;
        default:
            break;
        }
    }
    /* Before destroying a buffer, take out what is left and release it. */
    while (jb_getall(jb, &frame) == JB_RESULT_OK)
        dropped++;
    jb_getinfo(jb, &info);
    jb_destroy(jb);

    printf("sent %d, lost on the way %d, played %d, concealed %d, dropped %d\n", FRAMES, lost,
           played, concealed, dropped);
    printf("jitter %lld ms, playout offset %lld ms, late %lld\n", (long long)info.jitter,
           (long long)info.current_offset, (long long)info.count_late);
    if (bad || played + dropped + lost != FRAMES || played < FRAMES * 9 / 10) {
        fprintf(stderr, "the stream did not come through as expected\n");
        return 1;
    }
    return 0;
}
