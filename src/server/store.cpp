#include "server/store.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "utils/memory.hpp"

namespace zentor::server {
namespace {

std::expected<std::filesystem::path, std::string> servers_path(const host::Host& app) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kServersFileName;
}

using Shared = std::shared_ptr<const ServerStore>;

// The records of "servers.json" as this process last read or wrote them, and
// the signature of the file that held them (none for a missing or unparsable
// file, whose empty store is never kept).
struct Kept {
  std::filesystem::path path;
  std::optional<config::FileSignature> signature;
  ServerStore store;
};
using KeptPtr = std::shared_ptr<const Kept>;

std::atomic<KeptPtr>& kept() {
  static auto* slot = new std::atomic<KeptPtr>();  // outlives every detached task
  return *slot;
}

KeptPtr keep(std::filesystem::path path, const config::FileSignature& signature, ServerStore store) {
  // Made non-const: a change may take the entry back and work on it in place
  // (modify_servers), which is why it is only ever shared as const.
  auto entry = std::make_shared<Kept>(Kept{std::move(path), signature, std::move(store)});
  kept().store(entry);
  return entry;
}

Shared records(const KeptPtr& entry) { return Shared(entry, &entry->store); }

// The records for a change to work on. Taken from the kept entry when no one
// else holds it (no reply is being built from it): the entry leaves the slot,
// so no reader can reach it, and the change works on it in place; copying a
// large list would cost far more than the change. Otherwise a copy, with room
// for one more, taken and advised before the first record goes in: a large
// list copied into fresh memory costs mostly the traps of its first touches.
ServerStore take_for_change(KeptPtr& current) {
  KeptPtr expected = current;
  const bool taken = kept().compare_exchange_strong(expected, nullptr);
  expected.reset();
  if (taken && current.use_count() == 1) {
    // Nothing else can reach the entry now: it was made non-const (keep).
    ServerStore store = std::move(const_cast<Kept&>(*current).store);
    current.reset();
    return store;
  }
  ServerStore copy;
  copy.servers.reserve(current->store.servers.size() + 1);
  memory::prefer_huge_pages(copy.servers.data(), copy.servers.capacity() * sizeof(Server));
  copy.servers.insert(copy.servers.end(), current->store.servers.begin(), current->store.servers.end());
  if (taken) kept().store(current);  // a reader holds it: it stays what the file holds
  current.reset();
  return copy;
}

// The document the file holds now: the kept records while the file's
// signature matches theirs, else the file read anew (and kept when it parsed;
// a missing or unparsable file reads as empty and is read again next time, so
// its log record comes every time as it always did).
std::expected<KeptPtr, std::string> current_store(const std::filesystem::path& path) {
  auto still_kept = [&]() -> KeptPtr {
    auto now = config::file_signature(path);
    if (!now) return nullptr;
    auto entry = kept().load();
    return entry && entry->signature == *now && entry->path == path ? entry : nullptr;
  };
  if (auto entry = still_kept()) return entry;
  // One read of the file at a time: a reader that comes while another reads
  // (the page's first list during the read ahead at start) takes its records.
  static auto* reading = new std::mutex();  // outlives every detached task
  std::lock_guard lock(*reading);
  if (auto entry = still_kept()) return entry;
  auto read = config::read_json_signed<ServerStore>(path);
  if (!read) return std::unexpected(read.error());
  if (!read->signature) return std::make_shared<const Kept>(Kept{path, std::nullopt, std::move(read->value)});
  return keep(path, *read->signature, std::move(read->value));
}

std::expected<Shared, std::string> read_store(const host::Host& app) {
  auto path = servers_path(app);
  if (!path) return std::unexpected(path.error());
  auto entry = current_store(*path);
  if (!entry) return std::unexpected(entry.error());
  return records(*entry);
}

// Writes the document and keeps it as the file's records. `read_from` is the
// signature of the file the change started from.
std::expected<void, std::string> save_store(const std::filesystem::path& path, ServerStore store,
                                            const std::optional<config::FileSignature>& read_from) {
  // The text goes to the file in pieces as it is made: a copy of the whole
  // store's text would be megabytes of fresh memory for every change.
  bool refused = false;
  bool not_utf8 = false;
  std::optional<config::FileSignature> written;
  auto saved = config::write_json_text<ServerStore>(
      path,
      [&](const config::TextPut& put) {
        bool made = pretty_pieces(store, [&](std::string_view piece) { return put(piece) || (refused = true, false); });
        not_utf8 = !made && !refused;
        return made;
      },
      &written, read_from);
  if (not_utf8) {
    // A text that is not UTF-8: the JSON writer refuses it with its own message.
    kept().store(nullptr);
    return config::write_json(path, store);
  }
  if (!saved) return saved;
  if (written) {
    keep(path, *written, std::move(store));
  } else {
    kept().store(nullptr);
  }
  return {};
}

std::string not_found(const std::string& id) { return fmt::format("Server {} not found", id); }
std::string id_taken(const Server& server) { return fmt::format("Server with id {} already exists", server.id); }
std::string endpoint_taken(const Server& server) {
  return fmt::format("Server {}:{} ({}) already exists", server.address, server.port, server.protocol);
}

}  // namespace

std::mutex& servers_lock() {
  static std::mutex* lock = new std::mutex();  // outlives every detached task
  return *lock;
}

std::expected<void, std::string> modify_servers(const host::Host& app, const StoreChange& change) {
  std::lock_guard guard(servers_lock());
  auto path = servers_path(app);
  if (!path) return std::unexpected(path.error());
  auto current = current_store(*path);
  if (!current) return std::unexpected(current.error());
  // Until the write has succeeded no reader sees what the change does: it
  // works on records out of the slot (taken or copied). When it fails or
  // writes nothing, the slot is left empty if they were taken, and the next
  // read reads the file again.
  const auto read_from = (*current)->signature;
  ServerStore store = take_for_change(*current);
  auto write = change(store);
  if (!write) return std::unexpected(write.error());
  if (!*write) return {};
  return save_store(*path, std::move(store), read_from);
}

std::expected<std::shared_ptr<const ServerStore>, std::string> servers_snapshot(const host::Host& app) {
  return read_store(app);
}

std::expected<std::vector<Server>, std::string> list_servers(const host::Host& app) {
  auto store = read_store(app);
  if (!store) return std::unexpected(store.error());
  return (*store)->servers;
}

std::expected<Server, std::string> get_server(const host::Host& app, const std::string& id) {
  auto store = read_store(app);
  if (!store) return std::unexpected(store.error());
  for (const auto& s : (*store)->servers) {
    if (s.id == id) return s;
  }
  return std::unexpected(not_found(id));
}

std::expected<std::vector<Server>, std::string> list_servers_by_subscription(const host::Host& app,
                                                                             const std::string& subscription_id) {
  auto store = read_store(app);
  if (!store) return std::unexpected(store.error());
  std::vector<Server> out;
  for (const auto& s : (*store)->servers) {
    if (s.subscription_id && *s.subscription_id == subscription_id) out.push_back(s);
  }
  return out;
}

std::expected<void, std::string> append_server(ServerStore& store, const Server& server) {
  for (const auto& s : store.servers) {
    if (s.id == server.id) return std::unexpected(id_taken(server));
  }
  for (const auto& s : store.servers) {
    if (s.address == server.address && s.port == server.port && s.protocol == server.protocol &&
        s.uuid == server.uuid && s.password == server.password) {
      return std::unexpected(endpoint_taken(server));
    }
  }
  store.servers.push_back(server);
  return {};
}

ServerIndex::ServerIndex(ServerStore& store) : store_(store) {
  by_id_.reserve(store.servers.size());
  for (std::size_t i = 0; i < store.servers.size(); ++i) by_id_.try_emplace(store.servers[i].id, i);
}

std::map<ServerIndex::Endpoint, std::size_t>& ServerIndex::endpoints() {
  if (!endpoints_) {
    endpoints_.emplace();
    for (const auto& s : store_.servers) ++(*endpoints_)[endpoint_of(s)];
  }
  return *endpoints_;
}

ServerIndex::Endpoint ServerIndex::endpoint_of(const Server& s) {
  return {s.address, s.port, s.protocol, s.uuid, s.password};
}

Server* ServerIndex::find(const std::string& id) {
  auto at = by_id_.find(id);
  return at == by_id_.end() ? nullptr : &store_.servers[at->second];
}

std::expected<void, std::string> ServerIndex::append(const Server& server) {
  if (by_id_.contains(server.id)) return std::unexpected(id_taken(server));
  auto endpoint = endpoint_of(server);
  auto& endpoints = this->endpoints();
  if (endpoints.contains(endpoint)) return std::unexpected(endpoint_taken(server));
  by_id_.emplace(server.id, store_.servers.size());
  ++endpoints[std::move(endpoint)];
  store_.servers.push_back(server);
  return {};
}

void ServerIndex::replace(Server& stored, const Server& record) {
  if (endpoints_) {
    auto old = endpoints_->find(endpoint_of(stored));
    if (old != endpoints_->end() && --old->second == 0) endpoints_->erase(old);
    ++(*endpoints_)[endpoint_of(record)];
  }
  stored = record;
}

std::expected<void, std::string> add_server(const host::Host& app, const Server& server) {
  if (auto port = check_port(server.port); !port) return port;
  return modify_servers(app, [&](ServerStore& store) -> std::expected<bool, std::string> {
    if (auto appended = append_server(store, server); !appended) return std::unexpected(appended.error());
    return true;
  });
}

std::expected<void, std::string> update_server(const host::Host& app, const Server& server) {
  if (auto port = check_port(server.port); !port) return port;
  return modify_servers(app, [&](ServerStore& store) -> std::expected<bool, std::string> {
    for (auto& s : store.servers) {
      if (s.id == server.id) {
        s = server;
        return true;
      }
    }
    return std::unexpected(not_found(server.id));
  });
}

std::expected<void, std::string> delete_server(const host::Host& app, const std::string& id) {
  return modify_servers(app, [&](ServerStore& store) -> std::expected<bool, std::string> {
    auto removed = std::erase_if(store.servers, [&](const Server& s) { return s.id == id; });
    if (removed == 0) return std::unexpected(not_found(id));
    return true;
  });
}

std::expected<void, std::string> mutate_server(const host::Host& app, const std::string& id,
                                               const std::function<void(Server&)>& change) {
  return modify_servers(app, [&](ServerStore& store) -> std::expected<bool, std::string> {
    for (auto& s : store.servers) {
      if (s.id == id) {
        change(s);
        return true;
      }
    }
    return std::unexpected(not_found(id));
  });
}

std::expected<void, std::string> mutate_servers(const host::Host& app, std::span<const std::string> ids,
                                                const std::function<void(Server&, std::size_t)>& change) {
  std::optional<std::string> missing;
  auto written = modify_servers(app, [&](ServerStore& store) -> std::expected<bool, std::string> {
    ServerIndex index(store);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Server* server = index.find(ids[i]);
      if (server == nullptr) {
        missing = not_found(ids[i]);
        if (i == 0) return std::unexpected(*missing);
        return true;
      }
      change(*server, i);
    }
    return !ids.empty();
  });
  if (!written) return written;
  if (missing) return std::unexpected(*missing);
  return {};
}

std::expected<void, std::string> delete_servers_by_subscription(const host::Host& app,
                                                                const std::string& subscription_id) {
  return modify_servers(app, [&](ServerStore& store) -> std::expected<bool, std::string> {
    std::erase_if(store.servers,
                  [&](const Server& s) { return s.subscription_id && *s.subscription_id == subscription_id; });
    return true;
  });
}

void set_probe_success(Server& server, std::uint64_t ping_ms) {
  server.ping = ping_ms;
  server.status = "available";
}

void set_probe_failure(Server& server) {
  server.ping.reset();
  server.status = "unavailable";
}

void set_url_test_latency(Server& server, std::uint64_t latency_ms) { server.url_test_latency = latency_ms; }

}  // namespace zentor::server
