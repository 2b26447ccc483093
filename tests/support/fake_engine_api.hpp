// A stand-in for a running engine's control API, for tests that script the
// engine process with FakeRunner: on 127.0.0.1 at a free port, which becomes
// CLASH_API_PORT; GET "/configs" answers the chosen status when the request
// carries the current bearer secret, else 401.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include <httplib.h>

#include "core/ports.hpp"
#include "support/http_server.hpp"

namespace zentor::testing {

class FakeEngineApi {
 public:
  ~FakeEngineApi() { stop(); }

  void start(int status = 200) {
    std::lock_guard lock(mutex_);
    if (server_) return;
    status_ = status;
    server_.emplace([this](httplib::Server& s) {
      s.Get("/configs", [this](const httplib::Request& req, httplib::Response& res) {
        bool authorised = req.get_header_value("Authorization") == core::clash_api_authorization();
        res.status = authorised ? status_.load() : 401;
        res.set_content("{}", "application/json");
      });
    });
    core::CLASH_API_PORT = static_cast<std::uint16_t>(server_->port());
  }

  void stop() {
    std::lock_guard lock(mutex_);
    server_.reset();
  }

 private:
  std::mutex mutex_;
  std::atomic<int> status_{200};
  std::optional<LoopbackHttpServer> server_;
};

}  // namespace zentor::testing
