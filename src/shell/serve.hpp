// The bridge over HTTP: serves the embedded front end on 127.0.0.1 so that an
// ordinary browser drives the real native side (zentor-headless --serve).
//
//   GET  /...                 the embedded files (shell/assets.hpp lookup), to
//                             any client: they hold no secret. An HTML page is
//                             sent with the window's content security policy
//                             and with the bridge script (/bridge.js, built
//                             from ui/src/host/) loaded first in its head. Other
//                             files go as stored (Content-Encoding: br) to a
//                             browser that accepts Brotli, else decompressed.
//   GET  /__zentor/open       the short page naming the address to open; the
//                             bridge sends a page that holds no token here.
//   POST /__zentor/invoke     {"cmd":NAME,"args":{...}} → 200 with {"ok":VALUE}
//                             or {"err":"TEXT"}; a body nested too deeply is
//                             answered so too, any other body that is not such
//                             a request gets 400 with the refusal's text
//                             (shell/request.hpp).
//   GET  /__zentor/events     text/event-stream; one message per event, its
//                             data {"event":NAME,"payload":VALUE}; a comment
//                             line every keep-alive period.
//
// Who may drive it: only a page that holds this run's token, which no other
// local process or page can guess. The token is printed in the address to
// open ("?token="); the page keeps it in its own storage and sends it in the
// kTokenHeader field of every invoke, and in that field or the query ("?token=")
// of its event stream (a browser's EventSource cannot add a field); a query
// token opens nothing else. It never travels in a
// cookie, so no other server on this host (cookies are not kept apart by port)
// ever receives it. Every request, in this order: a malformed request, a head
// or a declared body over its limit is refused by the parser
// (shell/http/request_parser.hpp); a Host that is not this server's loopback
// address (DNS rebinding) gets 403; an invoke or event stream without the
// token, or with an Origin other than this server's, gets 403 before anything
// runs (an invoke must carry Origin and a JSON body type; a same-origin event
// stream request carries no Origin). Each connection answers one request and
// is closed.
//
// Resources (ServeLimits): the head and then the body of a request must each
// arrive within the read time-out (408 after); at most max_event_streams event
// streams are open (a new one closes the oldest) and a stream whose client
// went away ends at once; at most max_connections connections are served
// together. When all are taken, a newcomer takes the slot of the oldest
// connection that has not proved itself: one whose head came without the
// token, or one still without a complete head after head_grace. While the
// unproven connections are younger than that, newcomers wait in the listen
// queue; only when every slot holds a proven connection is a newcomer
// answered 503.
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
inline constexpr std::chrono::milliseconds kHeadGrace{1000};
// The field that carries the session token on invokes and event streams.
inline constexpr std::string_view kTokenHeader = "X-Zentor-Token";

struct ServeLimits {
  std::chrono::milliseconds request_read_timeout = kRequestReadTimeout;
  std::chrono::milliseconds response_write_timeout = kResponseWriteTimeout;
  std::chrono::milliseconds event_keep_alive = kEventKeepAlive;
  std::chrono::milliseconds head_grace = kHeadGrace;
  std::size_t max_request_head = kMaxRequestHead;
  std::size_t max_request_body = kMaxRequestBody;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_event_streams = kMaxEventStreams;
};

class BridgeServer {
 public:
  // Runs one call and answers it exactly once, from any thread. Called on the
  // server's own threads; the callee moves the call where it must run.
  using InvokeFn = std::function<void(std::string name, json::Ordered args, commands::Resolver resolve)>;

  explicit BridgeServer(InvokeFn invoke, ServeLimits limits = {});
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
