// The bridge over HTTP: serves the embedded front end on 127.0.0.1 so that an
// ordinary browser drives the real native side (zentor-headless --serve).
//
//   GET  /...                 the embedded files (shell/assets.hpp lookup). An
//                             HTML page is sent with the window's content
//                             security policy and with the bridge script
//                             loaded first in its head.
//   GET  /__zentor/bridge.js  installs window.__ZENTOR_BRIDGE__ (ui/src/bridge.ts
//                             states the contract) over the two routes below.
//   POST /__zentor/invoke     {"cmd":NAME,"args":{...}} → 200 with {"ok":VALUE}
//                             or {"err":"TEXT"}.
//   GET  /__zentor/events     text/event-stream; one message per event, its
//                             data {"event":NAME,"payload":VALUE}.
//
// Only pages of this origin may drive it: a request whose Host is not this
// server's loopback address (DNS rebinding), a POST without this origin in its
// Origin header or without a JSON body type (another site's page) is refused
// with 403 and runs nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/router.hpp"

namespace zentor::shell {

class BridgeServer {
 public:
  // Runs one call and answers it exactly once, from any thread. Called on the
  // server's own threads; the callee moves the call where it must run.
  using InvokeFn = std::function<void(std::string name, json::Ordered args, commands::Resolver resolve)>;

  explicit BridgeServer(InvokeFn invoke);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1 at the port (0: a free one) and serves on threads of its
  // own until stop(). Returns the bound port, or the reason it could not bind.
  std::expected<std::uint16_t, std::string> start(std::uint16_t port);
  // Ends every event stream and the listener; waits for the listener thread.
  void stop();

  // Queues the event for every open event stream. Any thread; never blocks on
  // a slow reader.
  void publish(std::string_view event, const nlohmann::json& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The content security policy sent with every HTML page.
std::string_view content_security_policy();

// The page with the bridge script tag inserted right after <head> (or at the
// start when the page has no head element).
std::string with_bridge_script(std::string html);

// The host's own commands as zentor-headless answers them: the version query;
// the others (opening links, launch at login) need a desktop and are refused.
commands::Reply headless_shell_command(std::string_view name, const json::Ordered& args);

}  // namespace zentor::shell
