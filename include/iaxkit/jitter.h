/* iaxkit jitter buffer: an adaptive playout buffer for timestamped frames.
 * Placeholder: completed by the jitter buffer work. */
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

#ifdef __cplusplus
}
#endif

#endif /* IAXKIT_JITTER_H */
