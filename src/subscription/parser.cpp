/*
 * Works out which of the four feed layouts a text has, then parses it under the per-feed server
 * cap. Detection tries JSON first, then Base64, and falls back to a URL list, so it always gives
 * an answer; a wrong guess shows up only as a parse error or an empty feed. Detection and parsing
 * are separate calls, and the format passes between them as a value that can also be turned into a
 * stable name and back.
 */
#include "subscription/parser.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "utils/json.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace zentor::subscription {

namespace {

constexpr std::string_view kTarget = "zentor_lib::subscription::parser";

constexpr std::array<std::pair<SubscriptionFormat, std::string_view>, 4> kNames{{
    {SubscriptionFormat::UrlList, "url-list"},
    {SubscriptionFormat::Base64, "base64"},
    {SubscriptionFormat::SingboxJson, "singbox-json"},
    {SubscriptionFormat::Sip008, "sip008"},
}};

// Reads a JSON document without building it, noting which keys its root
// object has. Detection needs no more than that, so a large feed costs no
// memory here.
class RootKeys : public nlohmann::json_sax<json::Ordered> {
 public:
  bool has_outbounds = false;
  bool has_servers = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool key(string_t& key) override {
    // Arrays count towards the depth too, so only keys of a root object are at depth 1. In
    // {"a":{"servers":[]}} the key "servers" is at depth 2 and is ignored, as are the keys of
    // objects inside a root array.
    if (depth_ == 1) {
      has_outbounds = has_outbounds || key == "outbounds";
      has_servers = has_servers || key == "servers";
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t depth_ = 0;
};

std::optional<SubscriptionFormat> detect_json(std::string_view trimmed) {
  if (trimmed.empty() || (trimmed.front() != '{' && trimmed.front() != '[')) return std::nullopt;
  RootKeys keys;
  auto ok = json::quick_sax_parse(trimmed, keys);
  if (!ok) {
    // The quick reader may have stopped midway, leaving a depth and flags that would spoil the
    // second pass.
    keys = RootKeys{};
    try {
      ok = json::Ordered::sax_parse(trimmed.begin(), trimmed.end(), &keys);
    } catch (const std::exception&) {
      ok = false;
    }
  }
  // Broken JSON is no error here: the text goes on to the Base64 and URL list checks.
  if (!*ok) return std::nullopt;
  if (keys.has_outbounds) return SubscriptionFormat::SingboxJson;
  if (keys.has_servers) return SubscriptionFormat::Sip008;
  // Valid JSON with neither key still counts as JSON, so parsing it ends in an error instead of an
  // empty URL list.
  return SubscriptionFormat::SingboxJson;
}

// Decoding alone proves little, as a plain word can be valid Base64; the decoded text must also
// hold a "://".
bool is_base64_links(std::string_view trimmed) {
  auto decoded = decode_feed_base64(trimmed);
  return decoded && utf8::is_valid(*decoded) && decoded->find("://") != std::string::npos;
}

}  // namespace

std::string_view format_name(SubscriptionFormat format) {
  for (const auto& [value, name] : kNames) {
    if (value == format) return name;
  }
  return "url-list";
}

std::optional<SubscriptionFormat> format_from_name(std::string_view name) {
  for (const auto& [value, known] : kNames) {
    if (known == name) return value;
  }
  return std::nullopt;
}

SubscriptionFormat detect_format(std::string_view text) {
  const std::string_view trimmed = text::trim(skip_byte_order_mark(text));
  if (auto json = detect_json(trimmed)) return *json;
  if (is_base64_links(trimmed)) return SubscriptionFormat::Base64;
  return SubscriptionFormat::UrlList;
}

std::expected<ParsedFeed, std::string> parse_subscription(std::string_view text, SubscriptionFormat format) {
  // A blank feed is an empty success in every format; the JSON parsers would otherwise refuse it.
  if (text::trim(skip_byte_order_mark(text)).empty()) return ParsedFeed{};
  std::expected<ParsedFeed, std::string> feed;
  switch (format) {
    case SubscriptionFormat::UrlList: feed = parse_url_list(text, kMaxServersPerFeed); break;
    case SubscriptionFormat::Base64: feed = parse_base64_list(text, kMaxServersPerFeed); break;
    case SubscriptionFormat::SingboxJson: feed = parse_singbox_json(text, kMaxServersPerFeed); break;
    case SubscriptionFormat::Sip008: feed = parse_sip008(text, kMaxServersPerFeed); break;
  }
  if (feed && feed->dropped > 0) {
    // Servers are dropped only once the list is full, so the cap is also the number kept.
    log::warn(kTarget, "subscription truncated: kept={} dropped={}", kMaxServersPerFeed, feed->dropped);
  }
  return feed;
}

}  // namespace zentor::subscription
