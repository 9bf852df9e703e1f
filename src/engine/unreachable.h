// Peers that cannot be reached. In socket mode the kernel tells the library
// when a datagram it sent drew an ICMP error (port, host or network
// unreachable); a session whose last two datagrams did, with nothing
// received from its peer in between, ends at once as its time-out would,
// instead of retransmitting for half a minute to a closed port.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/time.h>

#include "engine/address.h"

namespace iax {

// Asks the kernel to queue ICMP errors for the socket (IP_RECVERR, and
// IPV6_RECVERR for an IPv6 socket); failures are ignored.
void icmp_errors_enable(int fd);

// True for the receive errors that mean ICMP errors are queued.
bool is_icmp_error(int err);

// Takes every queued error off the socket's error queue and applies it.
void icmp_errors_drain(int fd, const struct timeval &now);
// The same through the application's receive function, which reported
// `err`: it is asked with MSG_ERRQUEUE, as recvfrom would be, for each
// datagram whose error is queued (the datagram and its destination).
void icmp_errors_drain_hook(int err, const struct timeval &now);

// One error: a datagram we sent to `dest` (its first `quoted_len` bytes at
// `quoted`, as the ICMP message quoted them) drew `err` (ECONNREFUSED,
// EHOSTUNREACH or ENETUNREACH). It counts against the session whose call
// number the datagram carries, if that session's peer is `dest`.
void icmp_unreachable(const engine_addr &dest, const uint8_t *quoted, size_t quoted_len, int err,
                      const struct timeval &now);

} // namespace iax
