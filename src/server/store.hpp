// The server store: every read and change of "servers.json".
//
// Nothing is cached: each operation finds the data folder, reads the whole file
// and, if it changes anything, writes the whole document back. Every writer
// holds the process-wide `servers_lock()` from before its read to the end of its
// write, so concurrent writers never lose each other's change; readers take no
// lock (the file is only ever replaced by an atomic rename). While holding the
// lock an operation waits for nothing but its own file and takes no other lock.
//
// A "servers.json" that does not parse reads as an empty store; a write over it
// first keeps the unreadable file aside (the store's rule), so no server in it
// is lost. The lock is a plain mutex: it has no poisoned state, so the
// "servers lock poisoned" outcome never arises. A change given to
// `mutate_server` or `modify_servers` that throws leaves the file as it was and
// the lock free; the exception goes back to the caller.
//
// Texts: "Server with id {} already exists", "Server {}:{} ({}) already exists",
// "Server {} not found"; the data folder's and the file's texts unchanged.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/storage.hpp"
#include "server/server.hpp"
#include "host/host.hpp"

template <>
struct zentor::config::StoreRecord<zentor::server::ServerStore> {
  static constexpr std::string_view type_name = "zentor_lib::server::ServerStore";
  static server::ServerStore default_value() { return {}; }
  static server::ServerStore read(const json::Ordered& doc) { return server::read_server_store(doc); }
  static json::Ordered write(const server::ServerStore& value) { return server::to_json(value); }
};

namespace zentor::server {

inline constexpr const char* kServersFileName = "servers.json";

// The one lock of every writer of "servers.json" (the favourites reorder
// included); lives to the end of the process.
std::mutex& servers_lock();

// Every server in stored order; an empty list for a missing or unparsable file
// (nothing created).
std::expected<std::vector<Server>, std::string> list_servers(const host::Host& app);
// A copy of the first server with that id, or "Server {} not found".
std::expected<Server, std::string> get_server(const host::Host& app, const std::string& id);
// Servers whose subscription_id is present and equal, in stored order.
std::expected<std::vector<Server>, std::string> list_servers_by_subscription(const host::Host& app,
                                                                            const std::string& subscription_id);

// Appends a copy. Refused, with nothing written, when the id is taken (checked
// first) or when address, port, protocol, uuid and password all equal a stored
// server's (absent equals absent only).
std::expected<void, std::string> add_server(const host::Host& app, const Server& server);
// Replaces the first server with that id, in its place, by the whole record.
std::expected<void, std::string> update_server(const host::Host& app, const Server& server);
// Removes every server with that id; "Server {} not found" (nothing written) when none.
std::expected<void, std::string> delete_server(const host::Host& app, const std::string& id);
// Applies the change to the first server with that id, as stored at this
// moment, and writes; "Server {} not found" when none. The change runs under
// the lock: it must be quick and must not touch the store itself.
std::expected<void, std::string> mutate_server(const host::Host& app, const std::string& id,
                                               const std::function<void(Server&)>& change);
// Removes every server of that subscription and writes, also when none was
// removed (a missing file is then created holding an empty list).
std::expected<void, std::string> delete_servers_by_subscription(const host::Host& app,
                                                                const std::string& subscription_id);

// The store's locked read-modify-write for other writers of "servers.json"
// (such as the favourites reorder): under `servers_lock()`, reads the document,
// calls the change, and writes the document when the change returns true.
// An error returned by the change is the result, with nothing written.
using StoreChange = std::function<std::expected<bool, std::string>(ServerStore&)>;
std::expected<void, std::string> modify_servers(const host::Host& app, const StoreChange& change);

// The add rule of `add_server` applied to a document in memory (for changes
// given to `modify_servers` that add several servers in one write): appends a
// copy, or refuses it with the same texts and leaves the document as it was.
std::expected<void, std::string> append_server(ServerStore& store, const Server& server);

// The changes that probes and URL tests store through mutate_server.
void set_probe_success(Server& server, std::uint64_t ping_ms);  // ping, status "available"
void set_probe_failure(Server& server);                          // no ping, status "unavailable"
void set_url_test_latency(Server& server, std::uint64_t latency_ms);

}  // namespace zentor::server
