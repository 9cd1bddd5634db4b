#pragma once
// The shell's own operations, which the pages call as "shell|facility.operation":
// one row each, with what serves it. The permission table grants these and
// nothing else.

#include <span>
#include <string_view>

namespace shell {

class App;
struct Invocation;

struct Operation {
  std::string_view name;  // "facility.operation", for example "store.get"
  void (*serve)(App& app, std::string_view name, Invocation& inv);
};

std::span<const Operation> operations();

// Serves the operation `name` after the permission check; a name no row holds
// is not found. GTK thread.
void serve_operation(App& app, std::string_view name, Invocation& inv);

}  // namespace shell
