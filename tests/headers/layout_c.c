/* The public headers as a C99 program sees them (built with -pedantic and
 * warnings as errors). */
#include "layout.h"

void iaxtest_layout_c99(size_t *out) {
    IAXTEST_LAYOUT(IAXTEST_LAYOUT_STORE)
}
