#include "server/store.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zentor::server {
namespace {

std::expected<std::filesystem::path, std::string> servers_path(const host::Host& app) {
  auto dir = config::ensure_data_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kServersFileName;
}

std::expected<ServerStore, std::string> read_store(const host::Host& app) {
  auto path = servers_path(app);
  if (!path) return std::unexpected(path.error());
  return config::read_json<ServerStore>(*path);
}

std::string not_found(const std::string& id) { return fmt::format("Server {} not found", id); }

}  // namespace

std::mutex& servers_lock() {
  static std::mutex* lock = new std::mutex();  // outlives every detached task
  return *lock;
}

std::expected<void, std::string> modify_servers(const host::Host& app, const StoreChange& change) {
  std::lock_guard guard(servers_lock());
  auto path = servers_path(app);
  if (!path) return std::unexpected(path.error());
  auto store = config::read_json<ServerStore>(*path);
  if (!store) return std::unexpected(store.error());
  auto write = change(*store);
  if (!write) return std::unexpected(write.error());
  if (!*write) return {};
  return config::write_json(*path, *store);
}

std::expected<std::vector<Server>, std::string> list_servers(const host::Host& app) {
  auto store = read_store(app);
  if (!store) return std::unexpected(store.error());
  return std::move(store->servers);
}

std::expected<Server, std::string> get_server(const host::Host& app, const std::string& id) {
  auto store = read_store(app);
  if (!store) return std::unexpected(store.error());
  for (auto& s : store->servers) {
    if (s.id == id) return std::move(s);
  }
  return std::unexpected(not_found(id));
}

std::expected<std::vector<Server>, std::string> list_servers_by_subscription(const host::Host& app,
                                                                            const std::string& subscription_id) {
  auto store = read_store(app);
  if (!store) return std::unexpected(store.error());
  std::vector<Server> out;
  for (auto& s : store->servers) {
    if (s.subscription_id && *s.subscription_id == subscription_id) out.push_back(std::move(s));
  }
  return out;
}

std::expected<void, std::string> append_server(ServerStore& store, const Server& server) {
  for (const auto& s : store.servers) {
    if (s.id == server.id) return std::unexpected(fmt::format("Server with id {} already exists", server.id));
  }
  for (const auto& s : store.servers) {
    if (s.address == server.address && s.port == server.port && s.protocol == server.protocol &&
        s.uuid == server.uuid && s.password == server.password) {
      return std::unexpected(
          fmt::format("Server {}:{} ({}) already exists", server.address, server.port, server.protocol));
    }
  }
  store.servers.push_back(server);
  return {};
}

std::expected<void, std::string> add_server(const host::Host& app, const Server& server) {
  return modify_servers(app, [&](ServerStore& store) -> std::expected<bool, std::string> {
    if (auto appended = append_server(store, server); !appended) return std::unexpected(appended.error());
    return true;
  });
}

std::expected<void, std::string> update_server(const host::Host& app, const Server& server) {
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
