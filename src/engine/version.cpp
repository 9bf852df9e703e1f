// The version the loaded library reports; the build takes the same numbers
// from the public header, so the two cannot drift apart.
#include <iaxkit/iaxkit.h>

extern "C" IAXKIT_API const char *iax_version(void) {
    return IAXKIT_VERSION_STRING;
}
