// The public headers as a C++ program sees them, built once per language
// standard (with -pedantic and warnings as errors); IAXTEST_LAYOUT_FN names
// the function of that build.
#include "layout.h"

extern "C" void IAXTEST_LAYOUT_FN(size_t *out) {
    IAXTEST_LAYOUT(IAXTEST_LAYOUT_STORE)
}
