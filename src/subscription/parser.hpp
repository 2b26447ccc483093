// Subscription feeds: deciding a feed's layout from its text and turning the
// text into servers.
//
// A feed's layout is never declared by its server; `detect_format` reads it
// from the text on every fetch and `parse_subscription` parses the text in that
// layout. Both are pure functions of their input, safe to call from any
// thread, and bounded in memory by a small multiple of the input size.
//
// Error texts may quote a feed line whole, credentials included: they are
// command replies for the user only and must never be written to the
// diagnostic log.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "subscription/formats.hpp"

namespace zentor::subscription {

// The four feed layouts.
enum class SubscriptionFormat { UrlList, Base64, SingboxJson, Sip008 };

// The text kept in `Subscription::format` for a subscription never fetched.
inline constexpr std::string_view kFormatAuto = "auto";

// "url-list", "base64", "singbox-json" or "sip008": the text stored in
// `Subscription::format` after a fetch.
std::string_view format_name(SubscriptionFormat format);
// The reverse of `format_name`; none for any other text ("auto" included).
std::optional<SubscriptionFormat> format_from_name(std::string_view name);

// The most servers one feed gives; the rest are dropped.
inline constexpr std::size_t kMaxServersPerFeed = 1000;

// Decides the layout; never fails. In this order, on the text trimmed of
// Unicode white space (a leading byte-order mark is ignored):
//  - it starts with "{" or "[" and parses as one JSON value: an object with
//    the key "outbounds" is sing-box JSON, else an object with "servers" is
//    SIP008, anything else is sing-box JSON (where it fails with that
//    layout's missing-array message);
//  - without ASCII white space it decodes as Base64 into UTF-8 text that
//    contains "://": Base64;
//  - anything else: a URL list.
SubscriptionFormat detect_format(std::string_view text);

// Parses a feed in the given layout. An all-white-space text gives no servers
// in every layout. More than kMaxServersPerFeed servers is no error: the first
// ones are kept in feed order, `dropped` counts the rest, and a WARN record
// "subscription truncated: kept=1000 dropped={}" is logged. A failure is the
// layout parser's error text unchanged (see formats.hpp).
std::expected<ParsedFeed, std::string> parse_subscription(std::string_view text, SubscriptionFormat format);

}  // namespace zentor::subscription
