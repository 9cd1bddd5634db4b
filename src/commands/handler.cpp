#include "commands/handler.hpp"

#include <exception>

namespace commands {

namespace {

Body body_of(std::string_view name) {
  for (const BodyEntry& e : bodies())
    if (e.name == name) return e.body;
  return nullptr;
}

Result dispatch(shell::App& app, const CommandSpec& spec, std::string_view label, const json& raw) {
  auto args = prepare(spec, label, raw);
  if (!args) return std::unexpected(args.error());
  Body body = body_of(spec.name);
  if (!body) return std::unexpected(std::string(kNativeCallFailed));  // every command has one
  Call call{app, spec.name, label, *args};
  return run_body(spec.mode, [&] { return body(call); });
}

void answer(const shell::Resolver& resolver, Result result) {
  if (result)
    resolver.resolve(std::move(*result));
  else
    resolver.reject(std::move(result.error()));
}

}  // namespace

Result run_body(Mode mode, const std::function<Result()>& body) {
  // A main-thread body's failure is its own text; an asynchronous body that
  // fails has lost its blocking work, which the pages know by one text.
  try {
    return body();
  } catch (const std::exception& e) {
    if (mode == Mode::Async) return std::unexpected(std::string(kNativeCallFailed));
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string(kNativeCallFailed));
  }
}

std::expected<Args, std::string> prepare(const CommandSpec& spec, std::string_view label, const json& raw) {
  auto args = read_args(spec, raw);
  if (!args) return args;
  if (spec.check == Check::Guard) {
    if (auto ok = guard(label, spec.name); !ok) return std::unexpected(ok.error());
  }
  return args;
}

bool handle(shell::App& app, shell::Invocation& inv) {
  const CommandSpec* spec = find_command(inv.name);
  if (!spec) return false;
  if (spec->mode == Mode::Main) {
    answer(inv.resolver, dispatch(app, *spec, inv.label, inv.args));
    return true;
  }
  // Requests wait on the network, the other bodies on the desktop: each kind
  // has its own pool, so hung requests never hold up a selection command.
  const auto work = spec->name == "http_request" ? shell::App::Work::Network : shell::App::Work::Desktop;
  app.spawn(
      [&app, spec, label = inv.label, args = std::move(inv.args), resolver = inv.resolver] {
        try {
          answer(resolver, dispatch(app, *spec, label, args));
        } catch (...) {
          resolver.reject(std::string(kNativeCallFailed));
        }
      },
      work);
  return true;
}

}  // namespace commands
