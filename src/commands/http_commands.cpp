#include "commands/http_commands.hpp"

#include "http/http.hpp"
#include "shell/errors.hpp"

namespace commands {

Result http_request(Call& call) {
  // Read and checked by the dispatcher already, before the window check.
  auto request = http::read_request(call.args.get<json>("request"));
  if (!request) return std::unexpected(shell::errors::invalid_argument(call.name, "request", request.error()));
  auto client = call.app.state<http::client::ProgramClient>();
  if (!client) return std::unexpected(std::string(kNativeCallFailed));
  auto answer = http::send(*request, [&client] { return client->get(); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return http::to_json(*answer);
}

}  // namespace commands
