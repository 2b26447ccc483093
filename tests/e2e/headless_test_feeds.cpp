// zentor-headless for the feed tests: the same shell, with the feed fetcher's
// network replaced so that the names listed in ZENTOR_TEST_FEED_HOSTS
// ("feed.test=127.0.0.1;other.test=127.0.0.1") resolve to the tests' loopback
// servers and 127.0.0.1 passes the private-address filter. Built beside the
// tests only; the shipped programs have no such switch.
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/headless.hpp"
#include "support/feed_network.hpp"

int main(int argc, char** argv) {
  zentor::testing::HostTable hosts;
  const char* spec = std::getenv("ZENTOR_TEST_FEED_HOSTS");
  std::string_view rest = spec != nullptr ? spec : "";
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    hosts[std::string(entry.substr(0, eq))].emplace_back(entry.substr(eq + 1));
  }
  zentor::subscription::set_fetch_network(zentor::testing::loopback_feed_network(std::move(hosts)));
  return zentor::shell::headless_main(argc, argv);
}
