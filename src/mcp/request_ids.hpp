// Pairing the server's answers with the client's requests as the clients pair them.
//
// The official SDK client (which the agents build on) numbers its requests and looks an
// answer up by JavaScript's Number(id): the answers 1, 1.0, "1", " 1 " and "1e0" all
// answer its request 1. The proxy pairs them the same way, so an answer the client
// accepts is never one the proxy failed to see. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/strict_json.hpp"

namespace ostrel::mcp_proxy {

// The pending-request key of a request id: a number by its value (1 and 1.0 alike), a
// string by its text. Nothing for any other id (null, true, an array or an object),
// which no client can pair an answer with.
std::optional<std::string> request_key(const strict_json::Node& id);

// The keys an answer's id may pair with, the exact one first: a number's; a string's
// own and, when JavaScript's Number() reads the string as a number, that number's.
std::vector<std::string> answer_keys(const strict_json::Node& id);

// JavaScript's Number(text) for the texts it reads as a number (white space around,
// empty as 0, decimal with sign and exponent, "Infinity", 0x/0o/0b integers); nothing
// for the texts it reads as NaN.
std::optional<double> js_string_number(std::string_view text);

}  // namespace ostrel::mcp_proxy
