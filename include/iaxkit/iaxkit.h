/* iaxkit IAX2 client library: sessions, events and client operations.
 * Placeholder: completed by the engine work. */
#ifndef IAXKIT_IAXKIT_H
#define IAXKIT_IAXKIT_H

#include <stdint.h>
#include <sys/types.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <iaxkit/wire.h>
#include <iaxkit/jitter.h>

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

#endif /* IAXKIT_IAXKIT_H */
