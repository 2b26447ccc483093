// A stand-in for a running engine's control API, for tests that script the
// engine process with FakeRunner: on 127.0.0.1 at a free port, which becomes
// CLASH_API_PORT; GET "/configs" answers the chosen status when the request
// carries the current bearer secret, else 401.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "core/ports.hpp"
#include "support/sandbox.hpp"

namespace zentor::testing {

class FakeEngineApi {
 public:
  ~FakeEngineApi() { stop(); }

  void start(int status = 200) {
    std::lock_guard lock(mutex_);
    if (server_) return;
    status_ = status;
    server_ = std::make_unique<httplib::Server>();
    server_->Get("/configs", [this](const httplib::Request& req, httplib::Response& res) {
      bool authorised = req.get_header_value("Authorization") == core::clash_api_authorization();
      res.status = authorised ? status_.load() : 401;
      res.set_content("{}", "application/json");
    });
    int port = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    wait_for([this] { return server_->is_running(); });
    core::CLASH_API_PORT = static_cast<std::uint16_t>(port);
  }

  void stop() {
    std::lock_guard lock(mutex_);
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<int> status_{200};
};

}  // namespace zentor::testing
