/* Compiled as C99: the public wire header must be clean C. */
#include <iaxkit/wire.h>

#include <stddef.h>
#include <string.h>

/* Array sizes go negative when a layout is wrong. */
typedef char full_header_is_12_bytes[sizeof(struct iax_header) == 12 ? 1 : -1];
typedef char mini_header_is_4_bytes[sizeof(iax_miniheader) == 4 ? 1 : -1];
typedef char video_header_is_6_bytes[sizeof(iax_videoheader) == 6 ? 1 : -1];
typedef char header_type_at_10[offsetof(iax_header, type) == 10 ? 1 : -1];

int iaxtest_wire_c_check(void);

/* Builds and parses an element list from C; returns the parsed refresh. */
int iaxtest_wire_c_check(void) {
    struct iax_ie_data d;
    iax_ies ies;
    memset(&d, 0, sizeof d);
    if (iax_ie_append_short(&d, IAX_IE_REFRESH, 60) != 0)
        return -1;
    if (iax_parse_ies(&ies, d.bytes, d.used) != 0)
        return -1;
    return ies.refresh;
}
