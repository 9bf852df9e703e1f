/* iaxkit wire format: frame headers, codes, information elements, trace.
 * Placeholder: completed by the wire format work. */
#ifndef IAXKIT_WIRE_H
#define IAXKIT_WIRE_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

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

#endif /* IAXKIT_WIRE_H */
