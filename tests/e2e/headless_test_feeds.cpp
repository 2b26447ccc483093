// zentor-headless for the tests: the same shell with two switches that the
// shipped programs do not have. Built beside the tests only.
// - ZENTOR_TEST_FEED_HOSTS ("feed.test=127.0.0.1;other.test=127.0.0.1"): the
//   services' feed network is one in which these names resolve to the tests'
//   loopback servers and 127.0.0.1 passes the private-address filter.
// - ZENTOR_TEST_ENGINE=<path>: that file is the engine, and its own digest is
//   the one checked (the stand-in engine's fault injection needs this).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/integrity.hpp"
#include "shell/headless.hpp"
#include "support/feed_network.hpp"

int main(int argc, char** argv) {
  if (const char* engine = std::getenv("ZENTOR_TEST_ENGINE"); engine != nullptr && *engine != '\0') {
    zentor::core::use_test_engine(std::filesystem::path(engine));
  }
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
  zentor::core::Seams seams;
  seams.fetch_network = zentor::testing::loopback_feed_network(std::move(hosts));
  return zentor::shell::headless_main(argc, argv, std::move(seams));
}
