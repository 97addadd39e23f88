// Pure pieces of the WebSocket opening handshake, kept apart so that they can be tested alone.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/text.h"

namespace platform::http::detail {

// Whether any value of header `name` holds `token` (ASCII case-insensitive) in its
// comma-separated token list.
bool TokenListContains(const Request& request, std::string_view name, std::string_view token);

// Sec-WebSocket-Key must be Base64 (with padding) of exactly 16 bytes.
bool IsValidChallengeKey(std::string_view key);

// Base64 of the SHA-1 of the key and the WebSocket GUID.
std::string WebSocketAcceptKey(std::string_view key);

// No Origin header, or an Origin URL whose host (with port) equals the Host header.
bool CheckSameOrigin(const Request& request);

// The host part (with port) of a URL; empty when the URL has no authority; an error when the
// URL is malformed.
Result<std::string> UrlHost(std::string_view url);

std::string Base64Encode(std::string_view bytes);

}  // namespace platform::http::detail
