/*
 * Serves the server store's commands: the list is answered as ready-made text where possible, and
 * changes are passed to the store once their argument has been read.
 */
#include "commands/server.hpp"

#include "server/store.hpp"

namespace zentor::commands {
Reply list_servers_command(const Call& call) {
  auto store = server::servers_snapshot(call.app);
  if (!store) return std::unexpected(store.error());
  // Refers into the snapshot that `store` holds, so `store` must stay in scope until the reply is
  // built.
  const auto& servers = (*store)->servers;
  if (auto text = server::compact_text(servers)) return Answer::from_text(std::move(*text));
  // Some text is not valid UTF-8: the tree goes out, the shells replace it.
  json::Ordered reply = json::Ordered::array();
  // The JSON type has no reserve of its own, so the underlying array is reached directly to avoid
  // regrowing on long lists.
  reply.get_ref<json::Ordered::array_t&>().reserve(servers.size());
  for (const auto& s : servers) reply.push_back(server::to_json(s));
  return reply;
}

Reply add_server_command(const Call& call) {
  auto s = arg_record<server::Server>(call, "server", server::read_server);
  if (!s) return std::unexpected(s.error());
  return done(server::add_server(call.app, *s));
}

Reply update_server_command(const Call& call) {
  auto s = arg_record<server::Server>(call, "server", server::read_server);
  if (!s) return std::unexpected(s.error());
  return done(server::update_server(call.app, *s));
}

Reply delete_server_command(const Call& call) {
  auto id = arg_string(call, "id");
  if (!id) return std::unexpected(id.error());
  return done(server::delete_server(call.app, *id));
}

}  // namespace zentor::commands
