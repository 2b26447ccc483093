// The server store: every read and change of "servers.json".
//
// The parsed records are kept in memory together with the signature of the
// file they came from (device, inode, size, modification time in
// nanoseconds). Every operation finds the data folder and checks the file's
// signature: while it matches, the kept records serve; when it differs (an
// outside edit, another process's save) the file is read and parsed anew, so
// outside edits are still seen. A writer changes a copy of the records, writes
// the whole document straight from them (no JSON tree in between) and keeps
// the copy with the signature of the file it wrote. The file is read straight
// into records too (server::read_server_store_text). A writer hands the save
// the signature of the file its records came from, so a file nobody changed
// since is not parsed again before it is replaced; one that changed is still
// read first, and kept aside when it does not parse. Every writer holds the
// process-wide `servers_lock()` from before its read to the end of its write,
// so concurrent writers never lose each other's change; readers take no lock
// (the file is only ever replaced by an atomic rename, and the kept records are
// swapped whole). While holding the lock an operation waits for nothing but
// its own file and takes no other lock.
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
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "config/storage.hpp"
#include "host/host.hpp"
#include "server/server.hpp"

template <>
struct zentor::config::StoreRecord<zentor::server::ServerStore> {
  static constexpr std::string_view type_name = "zentor_lib::server::ServerStore";
  static server::ServerStore default_value() { return {}; }
  static server::ServerStore read(const json::Ordered& doc) { return server::read_server_store(doc); }
  static std::optional<server::ServerStore> read_text(std::string_view text) {
    return server::read_server_store_text(text);
  }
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
// The same records without copying them: a document shared with the store,
// never changed once handed out (a later change makes a new one).
std::expected<std::shared_ptr<const ServerStore>, std::string> servers_snapshot(const host::Host& app);
// A copy of the first server with that id, or "Server {} not found".
std::expected<Server, std::string> get_server(const host::Host& app, const std::string& id);
// Servers whose subscription_id is present and equal, in stored order.
std::expected<std::vector<Server>, std::string> list_servers_by_subscription(const host::Host& app,
                                                                             const std::string& subscription_id);

// Appends a copy. Refused, with nothing written, for port 0 ("invalid port
// number", before the store is read), when the id is taken (checked next) or
// when address, port, protocol, uuid and password all equal a stored server's
// (absent equals absent only).
std::expected<void, std::string> add_server(const host::Host& app, const Server& server);
// Replaces the first server with that id, in its place, by the whole record;
// port 0 is refused as by add_server.
std::expected<void, std::string> update_server(const host::Host& app, const Server& server);
// Removes every server with that id; "Server {} not found" (nothing written) when none.
std::expected<void, std::string> delete_server(const host::Host& app, const std::string& id);
// Applies the change to the first server with that id, as stored at this
// moment, and writes; "Server {} not found" when none. The change runs under
// the lock: it must be quick and must not touch the store itself.
std::expected<void, std::string> mutate_server(const host::Host& app, const std::string& id,
                                               const std::function<void(Server&)>& change);
// mutate_server for many servers in one write: for each id in the given
// order, applies `change(server, i)` (i the id's place in `ids`) to the first
// server with that id. At the first id not stored it writes the changes made
// before it and fails with "Server {} not found"; nothing is written when the
// first id is already unknown.
std::expected<void, std::string> mutate_servers(const host::Host& app, std::span<const std::string> ids,
                                                const std::function<void(Server&, std::size_t)>& change);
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

// Lookups for a change given to `modify_servers` that adds or replaces many
// servers in one write: ids and endpoints are indexed once, so no add or
// lookup scans the list. Valid while the document changes only through it
// (appends and in-place replacements); removals end its use.
class ServerIndex {
 public:
  explicit ServerIndex(ServerStore& store);
  // The first server with that id, or nullptr.
  Server* find(const std::string& id);
  // `append_server`'s rule and texts.
  std::expected<void, std::string> append(const Server& server);
  // Replaces a stored record (one `find` gave) by one with the same id.
  void replace(Server& stored, const Server& record);

 private:
  using Endpoint =
      std::tuple<std::string, std::uint16_t, std::string, std::optional<std::string>, std::optional<std::string>>;
  static Endpoint endpoint_of(const Server& s);
  std::map<Endpoint, std::size_t>& endpoints();
  ServerStore& store_;
  std::unordered_map<std::string, std::size_t> by_id_;  // first position of each id
  // How many records hold each endpoint; built on first need, since lookups
  // by id alone are the common use.
  std::optional<std::map<Endpoint, std::size_t>> endpoints_;
};

// The changes that probes and URL tests store through mutate_server.
void set_probe_success(Server& server, std::uint64_t ping_ms);  // ping, status "available"
void set_probe_failure(Server& server);                         // no ping, status "unavailable"
void set_url_test_latency(Server& server, std::uint64_t latency_ms);

}  // namespace zentor::server
