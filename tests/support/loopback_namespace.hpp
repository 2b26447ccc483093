// A private network namespace for tests that must not send a packet off the
// machine (the real engine, whose DNS servers and outbounds would otherwise be
// reachable): the process moves into a new network namespace whose only
// interface is loopback, brought up here without any outside tool.
#pragma once

#include <expected>
#include <string>

namespace zentor::testing {

// Moves the calling process into a new network namespace with `lo` up; every
// child started afterwards inherits it. As root a plain network namespace is
// made; otherwise (or where root may not) a user namespace that maps our own
// user and group comes with it, so file ownership looks the same inside.
//
// Must run while the process has a single thread (a user namespace cannot be
// entered otherwise, and a network namespace entered by one thread would not
// be the others'): call it from a namespace-scope initializer of the test
// program. Returns why it could not be done; the process is then unchanged,
// or at worst in a namespace without a working loopback.
std::expected<void, std::string> enter_loopback_namespace();

// Gives the process a private mount namespace whose /dev/net/tun is a fresh
// node any user may open (as desktop systems set it up), so that an ordinary
// user's process holding cap_net_admin can create a TUN device here whatever
// the machine's own node allows. Nothing outside the process changes. Needs
// root; the same single-thread rule as above.
std::expected<void, std::string> open_tun_node_to_users();

}  // namespace zentor::testing
