/* The sizes and member offsets of every public record, as one list that the
 * C and C++ translation units each evaluate; the test compares the results,
 * so a header construct that one language lays out differently is caught. */
#ifndef IAXTEST_HEADERS_LAYOUT_H
#define IAXTEST_HEADERS_LAYOUT_H

#include <iaxkit/jitter.h>
#include <iaxkit/wire.h>
#include <iaxkit/iaxkit.h>

#include <stddef.h>

#define IAXTEST_LAYOUT(X)                                                                          \
    X(sizeof(struct iax_header))                                                                   \
    X(offsetof(struct iax_header, subclass_byte))                                                  \
    X(sizeof(struct iax_miniheader))                                                               \
    X(sizeof(struct iax_videoheader))                                                              \
    X(sizeof(struct iax_ies))                                                                      \
    X(offsetof(struct iax_ies, rr_ooo))                                                            \
    X(sizeof(struct iax_ie_data))                                                                  \
    X(sizeof(struct iax_frame_desc))                                                               \
    X(sizeof(struct iax_frame))                                                                    \
    X(offsetof(struct iax_frame, desc))                                                            \
    X(offsetof(struct iax_frame, payload))                                                         \
    X(sizeof(struct iax_event))                                                                    \
    X(offsetof(struct iax_event, ies))                                                             \
    X(offsetof(struct iax_event, data))                                                            \
    X(sizeof(struct iax_netstat))                                                                  \
    X(sizeof(struct jb_conf))                                                                      \
    X(sizeof(struct jb_info))                                                                      \
    X(offsetof(struct jb_info, interp_run))                                                        \
    X(sizeof(struct jb_frame))                                                                     \
    X(offsetof(struct jb_frame, prev))

#define IAXTEST_LAYOUT_COUNT_ONE(expr) +1
enum { IAXTEST_LAYOUT_ENTRIES = 0 IAXTEST_LAYOUT(IAXTEST_LAYOUT_COUNT_ONE) };

#ifdef __cplusplus
extern "C" {
#endif
/* Each writes the list's values, in order, as that translation unit's
 * language sees them. */
void iaxtest_layout_c99(size_t *out);
void iaxtest_layout_cxx17(size_t *out);
void iaxtest_layout_cxx20(size_t *out);
#ifdef __cplusplus
}
#endif

#define IAXTEST_LAYOUT_STORE(expr) *out++ = (expr);

#endif
