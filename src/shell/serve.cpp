#include "shell/serve.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "build_constants.hpp"
#include "shell/assets.hpp"
#include "utils/log.hpp"

namespace zentor::shell {
namespace {

constexpr std::string_view kTarget = "zentor_lib::shell::serve";
constexpr std::size_t kMaxQueuedEvents = 10000;

// Installs window.__ZENTOR_BRIDGE__ over this server's routes. The event stream
// opens at once, so that events are flowing by the time the page subscribes.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const listeners = new Map();
  const source = new EventSource("/__zentor/events");
  source.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch {
      return;
    }
    const handlers = listeners.get(event.event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler(event.payload);
      } catch (err) {
        console.error(err);
      }
    }
  };
  const invoke = (name, args) =>
    fetch("/__zentor/invoke", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: String(name), args: args ?? {} }),
    })
      .then((response) => response.json(), () => Promise.reject("Zentor is not reachable"))
      .then((reply) => ("err" in reply ? Promise.reject(reply.err) : reply.ok));
  const listen = (event, handler) => {
    let handlers = listeners.get(event);
    if (!handlers) listeners.set(event, (handlers = new Set()));
    const entry = (payload) => handler(payload);
    handlers.add(entry);
    return () => void handlers.delete(entry);
  };
  Object.defineProperty(window, "__ZENTOR_BRIDGE__", {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
})();
)JS";

template <typename J>
std::string compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

struct EventStream {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool closed = false;
};

}  // namespace

struct BridgeServer::Impl {
  InvokeFn invoke;
  httplib::Server server;
  std::thread listener;
  std::uint16_t port = 0;
  std::mutex streams_mutex;
  std::vector<std::shared_ptr<EventStream>> streams;

  bool host_allowed(const httplib::Request& req) const {
    auto host = req.get_header_value("Host");
    return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
  }

  bool origin_allowed(const httplib::Request& req) const {
    auto origin = req.get_header_value("Origin");
    return origin == fmt::format("http://127.0.0.1:{}", port) || origin == fmt::format("http://localhost:{}", port);
  }

  static void refuse(httplib::Response& res) {
    res.status = 403;
    res.set_content("Forbidden", "text/plain");
  }

  void add_stream(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard lock(streams_mutex);
    streams.push_back(stream);
  }

  void remove_stream(const std::shared_ptr<EventStream>& stream) {
    std::lock_guard lock(streams_mutex);
    std::erase(streams, stream);
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req)) return refuse(res);
    auto asset = lookup_asset(req.path);
    if (!asset) {
      res.status = 404;
      res.set_content("Not found", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (asset->is_html) {
      res.set_header("Content-Security-Policy", std::string(content_security_policy()));
      res.set_content(with_bridge_script(std::move(asset->body)), std::string(asset->media_type));
    } else {
      res.set_content(std::move(asset->body), std::string(asset->media_type));
    }
  }

  void serve_invoke(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req) || !origin_allowed(req) ||
        !req.get_header_value("Content-Type").starts_with("application/json")) {
      return refuse(res);
    }
    auto request = json::parse_strict(req.body);
    if (!request || !request->is_object() || !request->contains("cmd") || !(*request)["cmd"].is_string()) {
      res.status = 400;
      res.set_content("expected {\"cmd\":NAME,\"args\":{...}}", "text/plain");
      return;
    }
    std::string name = (*request)["cmd"].get<std::string>();
    json::Ordered args = json::Ordered::object();
    if (auto a = request->find("args"); a != request->end()) args = *a;

    auto promise = std::make_shared<std::promise<commands::Reply>>();
    auto reply_future = promise->get_future();
    invoke(std::move(name), std::move(args), [promise](commands::Reply r) { promise->set_value(std::move(r)); });
    // Every call is answered exactly once (router contract), so this wait ends.
    commands::Reply reply = reply_future.get();
    json::Ordered body = json::Ordered::object();
    if (reply) {
      body["ok"] = std::move(*reply);
    } else {
      body["err"] = reply.error();
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(compact(body), "application/json");
  }

  void serve_events(const httplib::Request& req, httplib::Response& res) {
    if (!host_allowed(req)) return refuse(res);
    auto stream = std::make_shared<EventStream>();
    stream->queue.push_back(": connected\n\n");
    add_stream(stream);
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](std::size_t, httplib::DataSink& sink) {
          std::string out;
          {
            std::unique_lock lock(stream->mutex);
            // No time-out: publish() or stop() wakes it; a reader that went
            // away is noticed at the next write.
            stream->cv.wait(lock, [&] { return !stream->queue.empty() || stream->closed; });
            if (stream->closed) return false;
            for (auto& m : stream->queue) out += m;
            stream->queue.clear();
          }
          return sink.write(out.data(), out.size());
        },
        [this, stream](bool) { remove_stream(stream); });
  }
};

BridgeServer::BridgeServer(InvokeFn invoke) : impl_(std::make_unique<Impl>()) { impl_->invoke = std::move(invoke); }

BridgeServer::~BridgeServer() { stop(); }

std::expected<std::uint16_t, std::string> BridgeServer::start(std::uint16_t port) {
  auto& s = impl_->server;
  Impl* impl = impl_.get();
  // Invocations wait for their reply on a server thread and event streams hold
  // one each, so the pool is larger than the library's default.
  s.new_task_queue = [] { return new httplib::ThreadPool(32); };
  s.Get("/__zentor/bridge.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-cache");
    res.set_content(std::string(kBridgeScript), "text/javascript; charset=utf-8");
  });
  s.Post("/__zentor/invoke",
         [impl](const httplib::Request& req, httplib::Response& res) { impl->serve_invoke(req, res); });
  s.Get("/__zentor/events",
        [impl](const httplib::Request& req, httplib::Response& res) { impl->serve_events(req, res); });
  s.Get(R"(/.*)", [impl](const httplib::Request& req, httplib::Response& res) { impl->serve_asset(req, res); });

  int bound = port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return std::unexpected(fmt::format("Failed to listen on 127.0.0.1:{}", port));
  impl_->port = static_cast<std::uint16_t>(bound);
  impl_->listener = std::thread([impl] { impl->server.listen_after_bind(); });
  log::info(kTarget, "Serving the front end on http://127.0.0.1:{}/", impl_->port);
  return impl_->port;
}

void BridgeServer::stop() {
  if (!impl_->listener.joinable()) return;
  {
    std::lock_guard lock(impl_->streams_mutex);
    for (auto& stream : impl_->streams) {
      std::lock_guard stream_lock(stream->mutex);
      stream->closed = true;
      stream->cv.notify_all();
    }
  }
  impl_->server.stop();
  impl_->listener.join();
}

void BridgeServer::publish(std::string_view event, const nlohmann::json& payload) {
  nlohmann::json message = {{"event", std::string(event)}, {"payload", payload}};
  std::string text = "data: " + compact(message) + "\n\n";
  std::vector<std::shared_ptr<EventStream>> targets;
  {
    std::lock_guard lock(impl_->streams_mutex);
    targets = impl_->streams;
  }
  for (auto& stream : targets) {
    std::lock_guard lock(stream->mutex);
    if (stream->queue.size() >= kMaxQueuedEvents) stream->queue.pop_front();
    stream->queue.push_back(text);
    stream->cv.notify_all();
  }
}

std::string_view content_security_policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
         "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'self'; "
         "frame-ancestors 'none'; form-action 'none'";
}

std::string with_bridge_script(std::string html) {
  static constexpr std::string_view tag = "<script src=\"/__zentor/bridge.js\"></script>";
  auto head = html.find("<head>");
  html.insert(head == std::string::npos ? 0 : head + 6, tag);
  return html;
}

commands::Reply headless_shell_command(std::string_view name, const json::Ordered&) {
  if (name == "shell:app_version") return json::Ordered(build::kVersion);
  return std::unexpected(fmt::format("Command {} is not available in zentor-headless", name));
}

}  // namespace zentor::shell
