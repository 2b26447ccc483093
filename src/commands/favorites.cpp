/*
 * Changes the favourite flag and the stored order of servers. Both commands hand a function to the
 * store, which applies it to the current records, so a change rests on what is stored and not on
 * what the front end last saw.
 */
#include "commands/favorites.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "server/store.hpp"

namespace zentor::commands {

Reply toggle_favorite_command(const Call& call) {
  auto id = arg_string(call, "id");
  if (!id) return std::unexpected(id.error());
  auto result = server::mutate_server(call.app, *id, [](server::Server& s) { s.favorite = !s.favorite; });
  if (!result) return std::unexpected(result.error());
  return json::Ordered(nullptr);
}

Reply reorder_favorites_command(const Call& call) {
  auto ids = arg_string_list(call, "ids");
  if (!ids) return std::unexpected(ids.error());
  auto result = server::modify_servers(call.app, [&](server::ServerStore& store) -> std::expected<bool, std::string> {
    auto& servers = store.servers;
    // Positions, not ids, mark what is placed: the store may hold an id twice
    // and every stored record must come out exactly once.
    std::vector<bool> placed(servers.size(), false);
    // Example: with stored A, B, C, D, where all but B are favourites, the ids [D, A] give D, A,
    // then the unnamed C, then B.
    std::vector<server::Server> ordered;
    ordered.reserve(servers.size());
    for (const auto& id : *ids) {
      // The list's size stands for "not found", as no valid position can equal it.
      std::size_t at = servers.size();
      for (std::size_t i = 0; i < servers.size(); ++i) {
        if (servers[i].id == id) {
          at = i;
          break;
        }
      }
      if (at == servers.size()) return std::unexpected(fmt::format("Server '{}' not found during reorder", id));
      if (!servers[at].favorite || placed[at]) continue;
      placed[at] = true;
      // Copied, not moved: the later passes and id searches still read the old list.
      ordered.push_back(servers[at]);
    }
    for (std::size_t i = 0; i < servers.size(); ++i) {
      if (servers[i].favorite && !placed[i]) ordered.push_back(servers[i]);
    }
    for (const auto& s : servers) {
      if (!s.favorite) ordered.push_back(s);
    }
    // Reached only when all ids were found; until here the store's list is untouched.
    servers = std::move(ordered);
    return true;
  });
  if (!result) return std::unexpected(result.error());
  return json::Ordered(nullptr);
}

}  // namespace zentor::commands
