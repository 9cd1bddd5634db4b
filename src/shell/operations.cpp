/*
 * Serves the pages' calls to the shell's own operations. `serve_operation` checks the calling
 * window's permission, finds the operation's row in the table and runs the function named there,
 * which answers through the invocation's resolver. The store rows share one function,
 * event.emit_to has its own, and the rest go on to the shell services.
 */
#include "shell/operations.hpp"

#include <string>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/errors.hpp"
#include "shell/shell_services.hpp"
#include "shell/store.hpp"

namespace shell {

namespace {

void serve_store(App& app, std::string_view name, Invocation& inv) {
  auto store = app.state<StoreService>();
  // "store.get" is passed on as "get".
  auto answer = store ? store->operate(name.substr(name.find('.') + 1), inv.args, inv.label)
                      : std::unexpected(std::string("the store is not available"));
  if (answer)
    inv.resolver.resolve(std::move(*answer));
  else
    inv.resolver.reject(answer.error());
}

void serve_emit_to(App& app, std::string_view, Invocation& inv) {
  const json& a = inv.args;
  // `value` throws on anything but an object, so that test comes first; a missing key reads as
  // null and fails the string test.
  if (!a.is_object() || !a.value("target", json()).is_string() || !a.value("event", json()).is_string()) {
    inv.resolver.reject("invalid args for event.emit_to: target and event must be strings");
    return;
  }
  std::string target = a["target"], event = a["event"];
  // The permission for event.emit_to alone is not enough: this window must also be allowed this
  // event to this target.
  if (!page_may_emit(app.context(), event, inv.label, target)) {
    inv.resolver.reject("the event " + event + " cannot be sent from this window to " + target);
    return;
  }
  app.emit_to(target, event, a.value("payload", json()));
  inv.resolver.resolve(nullptr);
}

void serve_service(App& app, std::string_view name, Invocation& inv) {
  if (!serve_shell_service(app, name, inv)) inv.resolver.reject(errors::command_not_found(inv.name));
}

// A row with `serve_service` also needs a branch in `serve_shell_service`, or its calls end as
// "not found".
constexpr Operation kOperations[] = {
    {"event.emit_to", serve_emit_to},
    {"store.load", serve_store},
    {"store.get_store", serve_store},
    {"store.get", serve_store},
    {"store.has", serve_store},
    {"store.set", serve_store},
    {"store.delete", serve_store},
    {"store.clear", serve_store},
    {"store.reset", serve_store},
    {"store.keys", serve_store},
    {"store.values", serve_store},
    {"store.entries", serve_store},
    {"store.length", serve_store},
    {"store.reload", serve_store},
    {"store.save", serve_store},
    {"opener.open_url", serve_service},
    {"autostart.enable", serve_service},
    {"autostart.disable", serve_service},
    {"autostart.is_enabled", serve_service},
    {"clipboard.write_text", serve_service},
    {"shortcuts.register", serve_service},
    {"shortcuts.unregister", serve_service},
    {"shortcuts.unregister_all", serve_service},
};

}  // namespace

std::span<const Operation> operations() { return kOperations; }

void serve_operation(App& app, std::string_view name, Invocation& inv) {
  // Checked before the lookup, so an unknown name that is not permitted is answered as not
  // allowed.
  if (!permitted(app.context(), name, inv.label)) {
    inv.resolver.reject(std::string(name) + " is not allowed from this window");
    return;
  }
  for (const Operation& op : kOperations)
    if (op.name == name) return op.serve(app, name, inv);
  inv.resolver.reject(errors::command_not_found(inv.name));
}

}  // namespace shell
