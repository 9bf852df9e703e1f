// The frame trace for an address of either family.
#pragma once
#include <sys/socket.h>

#include <iaxkit/wire.h>

namespace iax {

// iax_showframe for any socket address: the header line names it in the
// `1.2.3.4:4569` or `[::1]:4569` form (0.0.0.0:0 when `addr` is null).
void show_frame(const iax_frame *frame, const iax_header *header, int rx,
                const struct sockaddr *addr, socklen_t addrlen, int datalen);

} // namespace iax
