// Fuzzes share-link parsing: parse_link on the raw input, and every scheme
// parser on the input behind its own prefix, so each parser is reached
// whatever the input starts with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/links.hpp"
#include "utils/utf8.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void check_parsed(const std::expected<zentor::server::ParsedServer, std::string>& parsed) {
  if (!parsed) {
    require(!parsed.error().empty());
    return;
  }
  require(!parsed->protocol.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zentor::server;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto server = parse_link(input)) {
    require(!server->id.empty());
    require(server->status == "available");
  }

  const std::string in(input);
  check_parsed(parse_vless_url("vless://" + in));
  (void)parse_vless_link("vless://" + in);
  check_parsed(parse_vmess_url("vmess://" + in));
  check_parsed(parse_ss_url("ss://" + in));
  check_parsed(parse_trojan_url("trojan://" + in));
  check_parsed(parse_tuic_url("tuic://" + in));
  check_parsed(parse_hysteria2_url("hy2://" + in));
  if (auto hp = parse_host_port(input)) require(hp->first.size() < size);
  return 0;
}
