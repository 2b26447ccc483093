// Which process listens on a local TCP port, asked of the kernel's socket
// diagnostics (the /proc tables where those do not answer).
//
// The health wait sends the control secret only to a listener that belongs to
// the engine it started; any process can bind the control port first.
#pragma once

#include <sys/types.h>
#include <cstdint>

namespace zentor::core {

enum class ListenerOwner {
  None,    // nothing listens where a connection to 127.0.0.1:port would land
  Engine,  // every such listener is a socket of the given process
  Other,   // at least one such listener belongs to someone else
};

// The listeners counted are those bound to 127.0.0.1 or to the wildcard
// address (IPv4 or IPv6, also ::ffff:127.0.0.1). A socket belongs to `pid` when
// one of its descriptors refers to it. Where the process's descriptors cannot
// be read (a process started with file capabilities is not inspectable by its
// own user), the socket's owner uid is compared with the process's effective
// uid instead. Listeners that cannot be read at all give Other.
ListenerOwner listener_owner(pid_t pid, std::uint16_t port);

}  // namespace zentor::core
