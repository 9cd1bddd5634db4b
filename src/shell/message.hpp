#pragma once
// A page's message as the shell reads it: {"cmd": name, "args": value}.

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

struct Message {
  std::string cmd;
  nlohmann::json args = nlohmann::json::object();
};

inline constexpr const char* kInvalidMessage = "invalid message";

// Pages send JSON.stringify's text, which escapes a lone UTF-16 surrogate (a
// text cut inside an emoji) as \uD83D: such escapes become U+FFFD here, where
// a strict parse would refuse the whole message. Nesting beyond the JSON depth
// bound is the argument error of the message's command.
std::expected<Message, std::string> read_message(std::string text);

// Rewrites each \u escape of a lone surrogate inside the JSON strings of
// `text` as \ufffd, in place (both are six characters).
void replace_lone_surrogates(std::string& text);

}  // namespace shell
