// The bridge over HTTP: serves the embedded front end on 127.0.0.1 so that an
// ordinary browser drives the real native side (zentor-headless --serve).
//
//   GET  /...?token=TOKEN     sets the session cookie and redirects (303) to
//                             the same path without the query.
//   GET  /...                 the embedded files (shell/assets.hpp lookup). An
//                             HTML page is sent with the window's content
//                             security policy and with the bridge script
//                             loaded first in its head. Other files go as
//                             stored (Content-Encoding: br) to a browser that
//                             accepts Brotli, else decompressed.
//   GET  /__zentor/bridge.js  installs window.__ZENTOR_BRIDGE__ (ui/src/bridge.ts
//                             states the contract) over the two routes below.
//   POST /__zentor/invoke     {"cmd":NAME,"args":{...}} → 200 with {"ok":VALUE}
//                             or {"err":"TEXT"}.
//   GET  /__zentor/events     text/event-stream; one message per event, its
//                             data {"event":NAME,"payload":VALUE}; a comment
//                             line every kEventKeepAlive.
//
// Who may drive it: only a browser that opened the address with this run's
// token, which any local process or page cannot guess. Every request, in this
// order: a body over kMaxRequestBody is refused (413) from its declared length
// or, without one, once that much has arrived; a Host that is not this server's
// loopback address (DNS rebinding) gets 403; without the session cookie a page
// gets 403 with a short page naming the address to open, an invoke or event
// stream gets 403 before anything runs; an invoke without this origin in its
// Origin header or without a JSON body type gets 403. Each connection answers
// one request and is closed.
//
// Resources: the head and the body of a request must each arrive within
// kRequestReadTimeout; at most kMaxEventStreams event streams are open (a new
// one closes the oldest) and a stream whose client went away ends at once; at
// most kMaxConnections connections are served together (the others get 503).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/router.hpp"

namespace zentor::shell {

inline constexpr std::size_t kMaxRequestBody = 1024 * 1024;
inline constexpr std::size_t kMaxRequestHead = 16 * 1024;
inline constexpr std::chrono::milliseconds kRequestReadTimeout{5000};
inline constexpr std::chrono::milliseconds kResponseWriteTimeout{10000};
inline constexpr std::chrono::milliseconds kEventKeepAlive{5000};
inline constexpr std::size_t kMaxEventStreams = 8;
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::string_view kSessionCookie = "zentor_session";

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
  // own until stop(). The socket allows no second listener on the port, so a
  // port another process serves fails here. Returns the bound port, or the
  // reason it could not bind.
  std::expected<std::uint16_t, std::string> start(std::uint16_t port);
  // Ends every event stream, the listener and every connection; waits for
  // their threads (an invoke still waiting for its reply is abandoned).
  void stop();

  // This run's session token: 32 lower-case hexadecimal digits (128 random
  // bits), made by the constructor.
  const std::string& token() const;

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
