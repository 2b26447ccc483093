// The served first screen: from the request of "/" to the last byte of the
// front end's script, as a browser that accepts Brotli fetches them from
// zentor-headless --serve.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "shell/serve.hpp"
#include "utils/log.hpp"

namespace {

// One GET on a fresh connection, read to its end (the server closes it).
std::string get(std::uint16_t port, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n", path, port);
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char chunk[65536];
    for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void BM_ServedFirstScreen(benchmark::State& state) {
  zentor::log::install(zentor::log::Filter::info(), nullptr);
  zentor::shell::BridgeServer server(
      [](std::string, zentor::json::Ordered, zentor::commands::Resolver resolve) { resolve(nullptr); });
  auto port = server.start(0);
  if (!port) return state.SkipWithError(port.error().c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page = get(*port, "/");
    auto start = page.find("/assets/index-");
    if (start == std::string::npos) return state.SkipWithError("the page names no script (placeholder build?)");
    std::string script = get(*port, page.substr(start, page.find('"', start) - start));
    bytes += page.size() + script.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ServedFirstScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
