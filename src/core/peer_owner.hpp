// core/peer_owner.hpp: who owns the other end of a TCP connection on loopback, for listeners that
// must serve only the user running the program (the browser sign-in's callback, the MCP endpoint).
//
//   if (!peer_owner::is_own_user(fd)) close without reading...;   // right after accept
//
// Both ends of a loopback connection are sockets of this machine, so the kernel knows the user
// that made the peer's socket: asked through the socket diagnostics netlink interface, and when
// that is unavailable, read from /proc/net/tcp and /proc/net/tcp6. IPv4 and IPv6 loopback both
// work (an IPv4-mapped IPv6 address counts as IPv4). The owner is known only while the peer still
// holds its socket open: a peer that already closed it, one on another machine, or anything that
// is not a TCP socket has no owner. Safe from any thread; blocking for at most a second.
#pragma once

#include <sys/types.h>

#include <optional>

namespace mk::peer_owner {

// The user that owns the peer's end of the connected TCP socket `fd`, in this process's user
// namespace; none when it cannot be found.
std::optional<uid_t> peer_uid(int fd);

// True only when the peer's owner is found and is this process's effective user. Fails closed.
bool is_own_user(int fd);

// The two ways of finding the owner, each on its own; `peer_uid` tries them in this order.
std::optional<uid_t> peer_uid_by_netlink(int fd);
std::optional<uid_t> peer_uid_by_proc(int fd);

}  // namespace mk::peer_owner
