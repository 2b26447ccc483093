// An in-memory `networksetup` for unit tests: keeps services and their three
// proxies, answers in the tool's output form, records every argument list and
// can fail one flag or refuse to start. Tests hand it to the code under test
// (as the services' `tools` seam, or straight to the proxy functions).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "proxy/macos.hpp"

namespace zentor::testing {

// The mutex guards the record and the proxies inside run and the accessors. The public fields are
// not behind it, so a test changes them between calls, not while another thread is inside run.
class FakeNetworkSetup final : public proxy::macos::ToolRunner {
 public:
  struct Proxy {
    std::string server;
    std::string port = "0";
    bool on = false;
  };
  struct Service {
    bool enabled = true;
    std::map<std::string, Proxy> proxies;  // "web", "secureweb", "socks"
  };

  FakeNetworkSetup() { services.push_back({"Wi-Fi", {}}); }

  // A vector, not a map, because the listing shows the services in this order and the choice of
  // the primary service depends on it.
  std::vector<std::pair<std::string, Service>> services;
  std::optional<std::string> fail_flag;  // this flag exits 1 with `fail_stderr`
  std::string fail_stderr = "  ** Error: boom\n";
  bool cannot_start = false;

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // The service must be in `services`, since the result of find is used without a check. A kind
  // not touched so far is created here as off, with an empty server and port "0".
  Proxy proxy(const std::string& service, const std::string& kind) {
    std::lock_guard lock(mutex_);
    return find(service)->proxies[kind];
  }
  void set(const std::string& service, const std::string& kind, Proxy p) {
    std::lock_guard lock(mutex_);
    find(service)->proxies[kind] = std::move(p);
  }

  std::expected<proxy::macos::ToolOutput, std::string> run(const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    // Recorded before any failure is decided, so calls that fail or cannot start still count in a
    // test's expected list.
    calls_.push_back(args);
    if (cannot_start) return std::unexpected(std::string("No such file or directory"));
    proxy::macos::ToolOutput out;
    const std::string& flag = args.at(0);
    // The whole flag is compared: failing "-setwebproxy" leaves "-setwebproxystate" working.
    if (fail_flag && *fail_flag == flag) {
      out.err = fail_stderr;
      return out;
    }
    if (flag == "-listallnetworkservices") {
      // The real listing opens with this line, and the parser drops the first line whatever it
      // says. A disabled Ethernet then appears as "*Ethernet".
      out.out = "An asterisk (*) denotes that a network service is disabled.\n";
      for (const auto& [name, s] : services) out.out += (s.enabled ? "" : "*") + name + "\n";
      out.success = true;
      return out;
    }
    // An argument list that is too short throws from at() here and below, so a malformed call ends
    // the test instead of passing as a tool error.
    Service* service = find(args.at(1));
    if (service == nullptr) {
      out.out = "** Error: The parameters were not valid.\n";
      return out;
    }
    // Maps the word inside the flag to the key in `proxies`. They differ for SOCKS:
    // "-setsocksfirewallproxy" changes the entry "socks".
    static const std::map<std::string, std::string> kinds = {
        {"web", "web"}, {"secureweb", "secureweb"}, {"socksfirewall", "socks"}};
    for (const auto& [word, kind] : kinds) {
      auto& p = service->proxies[kind];
      if (flag == "-get" + word + "proxy") {
        out.out = "Enabled: " + std::string(p.on ? "Yes" : "No") + "\nServer: " + p.server + "\nPort: " + p.port +
                  "\nAuthenticated Proxy Enabled: 0\n";
        out.success = true;
        return out;
      }
      if (flag == "-set" + word + "proxy") {
        p.server = args.at(2);
        p.port = args.at(3);
        // Giving a host and port also switches the proxy on, before any state command. A sequence
        // that breaks off after this step therefore leaves it on until something switches it off.
        p.on = true;
        out.success = true;
        return out;
      }
      if (flag == "-set" + word + "proxystate") {
        p.on = args.at(2) == "on";
        out.success = true;
        return out;
      }
    }
    return out;
  }

 private:
  // The pointer leads into `services` and is valid until that vector changes. The callers hold the
  // mutex already; locking here again would deadlock.
  Service* find(const std::string& name) {
    for (auto& [n, s] : services) {
      if (n == name) return &s;
    }
    return nullptr;
  }
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace zentor::testing
