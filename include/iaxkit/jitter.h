/** @file
 * iaxkit jitter buffer: an adaptive playout buffer for timestamped frames.
 *
 * A buffer holds the frames of one receive stream and hands them out when
 * they are due, moving its playout delay towards the measured network jitter.
 * It knows nothing of any protocol: a frame is an opaque data pointer with a
 * timestamp, a duration and a type. The buffer never reads a clock: every
 * time is given by the caller, in milliseconds, on one clock per buffer.
 *
 * Ownership: the buffer owns its frame records; the data they point to stays
 * the caller's and is never dereferenced or freed by the buffer. Before
 * jb_reset or jb_destroy the caller takes every queued frame out with
 * jb_getall and releases its data.
 *
 * Threads: a buffer is used by one thread at a time. The output hooks are
 * shared by all buffers; install them once, before buffers are in use. A hook
 * may not call back into the jitter buffer functions.
 *
 * A null buffer or record pointer is a caller error: the function does
 * nothing and returns the result that means "nothing happened" (documented
 * with each function). */
#ifndef IAXKIT_JITTER_H
#define IAXKIT_JITTER_H

#include <stdint.h>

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

/** @name Result codes
 * Results of jb_put, jb_get and jb_getall (1 is not used).
 * @{ */
#define JB_RESULT_OK 0         /**< done: a frame was queued or handed out */
#define JB_RESULT_NOFRAME 2    /**< nothing to hand out now */
#define JB_RESULT_INTERP 3     /**< conceal a missing voice frame */
#define JB_RESULT_DROP 4       /**< a frame was refused or is to be released unplayed */
#define JB_RESULT_RESCHEDULE 5 /**< queued as the new first frame: ask jb_next again */
/** @} */

/** @name Frame types
 * Only voice frames feed the delay history and the voice timing; silence
 * frames start silence; every other type is passed through in timestamp
 * order.
 * @{ */
#define JB_FRAME_CONTROL 0 /**< signalling, passed through in order */
#define JB_FRAME_VOICE 1   /**< audio: timed, measured, concealed when missing */
#define JB_FRAME_VIDEO 2   /**< video, passed through in order */
#define JB_FRAME_SILENCE 3 /**< comfort noise or silence: starts silence */
/** @} */

/** jb_next's answer when nothing is expected. */
#define JB_NEXT_NEVER 2147483647

/** Settings. */
struct jb_conf {
    int64_t jitter_cap;     /**< bound for target minus minimum delay; 0: none */
    int64_t resync_limit;   /**< base delay jump that resynchronises; -1: never */
    int64_t max_interp_run; /**< interpolations in a row that mean silence; 0: never */
    int64_t target_extra;   /**< safety margin added to the target (ms) */
};
typedef struct jb_conf jb_conf; /**< see struct jb_conf */

/** Settings and statistics, as returned by jb_getinfo. */
struct jb_info {
    jb_conf conf;             /**< the settings in force */
    int64_t count_in;         /**< frames passed to jb_put */
    int64_t count_out;        /**< frames handed out by jb_get with 0 or 4 */
    int64_t count_late;       /**< voice frames dropped because their time had passed */
    int64_t count_lost;       /**< voice slots interpolated or skipped, minus late arrivals */
    int64_t count_dropped;    /**< voice frames dropped to shrink the delay */
    int64_t count_ooo;        /**< frames not queued behind the last queued frame */
    int64_t count_queued;     /**< frames now in the queue */
    int64_t jitter;           /**< jitter estimate */
    int64_t min_delay;        /**< minimum delay estimate */
    int64_t current_offset;   /**< a frame with queue timestamp t plays at t + this */
    int64_t target;           /**< playout offset the buffer moves towards */
    int64_t loss_rate;        /**< smoothed loss in thousandths of a percent */
    int64_t next_play_ts;     /**< playout time of the next voice frame */
    int64_t last_frame_ms;    /**< duration of the last voice frame played or interpolated */
    int64_t silence_start;    /**< 0 while talking; else queue time silence began */
    int64_t last_adjust_time; /**< time of the last growth or shrink */
    int64_t last_delay;       /**< delay of the last voice frame accepted */
    int64_t jump_count;       /**< voice frames refused in a row as a discontinuity */
    int64_t sync_offset;      /**< subtracted from every incoming timestamp */
    int64_t interp_run;       /**< interpolations since the last voice frame */
};
typedef struct jb_info jb_info; /**< see struct jb_info */

/** One queued frame; jb_get and jb_getall copy it into a caller's record. */
struct jb_frame {
    void *data;            /**< the caller's data */
    int64_t ts;            /**< queue timestamp: caller's timestamp minus sync_offset */
    int64_t length_ms;     /**< duration of the content */
    int32_t type;          /**< JB_FRAME_ */
    struct jb_frame *next; /**< the buffer's own queue link; do not use */
    struct jb_frame *prev; /**< the buffer's own queue link; do not use */
};
typedef struct jb_frame jb_frame; /**< see struct jb_frame */

/** A jitter buffer; opaque, made by jb_new and released by jb_destroy. */
typedef struct jb_buffer jb_buffer;

/** A printf-style output hook. */
typedef void (*jb_output_function)(const char *fmt, ...);

/** A new, empty, silent buffer with target_extra 40, jitter_cap 0,
 * resync_limit 1000 and max_interp_run 0; null when memory is short. */
IAXKIT_API jb_buffer *jb_new(void);

/** Releases every frame record and the buffer itself (not the data of
 * frames still queued: take them out with jb_getall first). Null is
 * ignored. */
IAXKIT_API void jb_destroy(jb_buffer *jb);

/** Keeps the settings, empties the queue (releasing the frame records, not
 * their data), clears statistics and history; the buffer is silent again. */
IAXKIT_API void jb_reset(jb_buffer *jb);

/** Copies the settings; a target_extra of -1 means 40. Moves current_offset
 * and target to target_extra. Returns 0, or -1 for a null argument. */
IAXKIT_API int jb_setconf(jb_buffer *jb, const jb_conf *conf);

/** Installs the error, warning and debug hooks of every buffer; null switches
 * one off. */
IAXKIT_API void jb_setoutput(jb_output_function errf, jb_output_function warnf,
                             jb_output_function dbgf);

/** Offers a frame. Returns JB_RESULT_OK when queued, JB_RESULT_RESCHEDULE when
 * queued as the new first frame (the next due time may have changed), or
 * JB_RESULT_DROP when not queued: the caller keeps and releases data. */
IAXKIT_API int jb_put(jb_buffer *jb, void *data, int32_t type, int64_t length_ms, int64_t ts,
                      int64_t now);

/** Decides what plays at time now. JB_RESULT_OK: play the frame written to
 * *frameout; JB_RESULT_DROP: release the frame written to *frameout;
 * JB_RESULT_INTERP: conceal interp_ms milliseconds; JB_RESULT_NOFRAME:
 * nothing to do. With INTERP and NOFRAME *frameout is left alone. interp_ms
 * must be above 0, or an interpolation does not move the voice time on. */
IAXKIT_API int jb_get(jb_buffer *jb, jb_frame *frameout, int64_t now, int64_t interp_ms);

/** Takes out the first queued frame whatever its time: JB_RESULT_OK with the
 * frame in *frameout, JB_RESULT_NOFRAME (record untouched) when empty. */
IAXKIT_API int jb_getall(jb_buffer *jb, jb_frame *frameout);

/** Switches the buffer between its fixed margin and an adaptive target.
 *
 * With a target above 0 (a percentage of voice frames, for example 0.5),
 * the target is no longer the jitter plus target_extra but the delay that
 * leaves about target_late_loss_pct of the recent voice frames (the last
 * 500) late; when a few isolated frames far slower than the rest would cost
 * much more delay than their loss is worth, it gives them up (up to 6% of
 * the frames, the more readily the narrower the tail), but never two slow
 * frames in a row. It is never above the slowest delay of the last 250
 * frames, so after a burst it comes back down within about 5 s. The
 * playout offset follows the target with the usual rules (growth by
 * interpolated frames, at every slot while the target is a frame or more
 * above it; shrinking by dropped or skipped frames, never more often than
 * before): it shrinks as soon as one frame less still keeps it at the
 * target (by dropping a frame only for a gain of two frames while the
 * history holds fewer than 250 delays), and each talk spurt starts at the
 * target itself. Until 50 delays are known the target allows at least a
 * quarter frame (or target_extra, if smaller) above the smallest delay
 * (for a caller on a clock of its own, below, only the delays), and a new
 * buffer starts there.
 *
 * The buffer also learns from its jb_get calls whether the caller asks on a
 * clock of its own (an audio device's 20 ms tick, say): calls at one phase
 * of the frame length, some of them before the time jb_next said. It then
 * aims each talk spurt at the first of those ticks that the target allows,
 * or at the tick before when the frames that tick would leave late beyond
 * the target (over the last 500, at most 6% in all) are worth less than the
 * frame of delay it saves, at the price the target gives up slow frames
 * at; and it takes the offset to be what the caller's ticks make it, so the
 * frames are not played up to a tick later than meant. A caller that asks
 * at the times jb_next gives, or later, is not taken for one.
 *
 * 0 or below turns the adaptive target off (the default): the buffer then
 * decides exactly as with target_extra. jb_reset keeps the choice. Returns
 * 0, or -1 for a null buffer or a target that is not a number or above 100
 * (nothing changes then). */
IAXKIT_API int jb_set_adaptive(jb_buffer *jb, double target_late_loss_pct);

/** The time at which jb_get should next be called, or JB_NEXT_NEVER. */
IAXKIT_API int64_t jb_next(jb_buffer *jb);

/** Brings the jitter statistics up to date and copies them to *info.
 * Returns 0, or -1 for a null argument. */
IAXKIT_API int jb_getinfo(jb_buffer *jb, jb_info *info);

#ifdef __cplusplus
}
#endif

#endif /* IAXKIT_JITTER_H */
