/*
 * Carries out the pages' requests for global shortcuts, launch at login, the clipboard and opening
 * URLs. `serve_shell_service` picks the branch by the operation's name, checks the arguments and
 * answers through the invocation's resolver, at once or from a task given to the app. Launch at
 * login has no state but its desktop entry file, which is read, written and removed on the files
 * thread. Shortcuts live in a service that `serve_shortcuts` must hand to the app first, and each
 * belongs to the window that registered it.
 */
#include "shell/shell_services.hpp"

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <unistd.h>

#include "desktop/glib/launch.hpp"
#include "desktop/host.hpp"
#include "diag/log.hpp"
#include "shell/app.hpp"
#include "shell/store.hpp"

namespace shell {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Global shortcuts

ShortcutService::ShortcutService(std::shared_ptr<desktop::Shortcuts> backend, Emit emit)
    : backend_(std::move(backend)), emit_(std::move(emit)) {}

// The backend is shared and may outlive the service, while the callbacks given to it hold `this`;
// the release here ends each grab still held.
ShortcutService::~ShortcutService() {
  for (auto& [name, entry] : entries_) backend_->release(entry.accelerator);
}

std::expected<void, std::string> ShortcutService::add(const std::string& label, const std::string& shortcut) {
  auto acc = desktop::parse_accelerator(shortcut);
  if (!acc) return std::unexpected(acc.error());
  // Keyed by the parsed name, so two spellings of one shortcut collide, and a shortcut can have
  // one holder over all windows, the same window included.
  if (entries_.contains(acc->name)) return std::unexpected("the shortcut " + acc->name + " is already registered");
  // The event carries the shortcut as the page wrote it, not the canonical name, so the page can
  // match it with its own text.
  auto grabbed = backend_->grab(*acc, [this, label, shortcut](desktop::ShortcutState state) {
    emit_(label, json{{"shortcut", shortcut},
                      {"state", state == desktop::ShortcutState::Pressed ? "Pressed" : "Released"}});
  });
  if (!grabbed) return std::unexpected(grabbed.error());
  // Recorded only once the grab has succeeded, so each entry stands for a grab that must be
  // released.
  entries_.emplace(acc->name, Entry{label, *acc});
  return {};
}

std::expected<void, std::string> ShortcutService::remove(const std::string& label, const std::string& shortcut) {
  auto acc = desktop::parse_accelerator(shortcut);
  if (!acc) return std::unexpected(acc.error());
  auto it = entries_.find(acc->name);
  // A shortcut held by another window is treated like one that is not held: success, and nothing
  // changes.
  if (it == entries_.end() || it->second.label != label) return {};
  backend_->release(it->second.accelerator);
  entries_.erase(it);
  return {};
}

void ShortcutService::remove_all(const std::string& label) {
  // Releases inside the predicate, while the entry still exists; afterwards its accelerator would
  // be gone.
  std::erase_if(entries_, [&](auto& item) {
    if (item.second.label != label) return false;
    backend_->release(item.second.accelerator);
    return true;
  });
}

// ---------------------------------------------------------------------------
// Launch at login

fs::path autostart_file(std::string_view identifier) {
  return config_home() / "autostart" / (std::string(identifier) + ".desktop");
}

std::string desktop_exec_argument(std::string_view path) {
  // Inside the quotes `"`, `` ` ``, `$` and `\` take a backslash; the value as a
  // whole is a string whose own `\` is doubled; `%` would start a field code.
  std::string quoted = "\"";
  // First pass, the quoting of the argument: `/opt/a$b` becomes `"/opt/a\$b"`, and a single
  // backslash becomes two.
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  quoted += "\"";
  std::string value;
  // Second pass, the string value: `"/opt/a\$b"` becomes `"/opt/a\\$b"`. A backslash in the path
  // has thus become four in the file. The passes cannot be swapped, as the second must also double
  // the backslashes the first one added.
  for (char c : quoted) value += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return value;
}

namespace {

// Names and comments are string values: one line each.
std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A raw line break would end the value and let the rest of the text be read as a further line
    // of the entry.
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out;
}

}  // namespace

// `program` is a path or a bare name, as `login_program` answers it. Exec is a command line and
// needs the argument quoting; TryExec is a plain string, where quotes would become part of the
// name.
std::string autostart_entry(const Identity& identity, std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         one_line(identity.product_name) +
         "\n"
         "Comment=" +
         one_line(identity.description) +
         "\n"
         "Exec=" +
         desktop_exec_argument(program) +
         "\n"
         // A program that is gone is not started, and its entry is not shown.
         "TryExec=" +
         one_line(program) +
         "\n"
         "Icon=" +
         one_line(identity.identifier) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

fs::path running_program(std::string_view exe_link) {
  // A binary replaced or removed while it runs reads back with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  // "/usr/bin/app (deleted)" becomes "/usr/bin/app", the place where a replacement would be.
  if (exe_link.ends_with(kDeleted)) exe_link.remove_suffix(kDeleted.size());
  return fs::path(exe_link);
}

fs::path running_program() {
  std::error_code ec;
  const std::string link = fs::read_symlink("/proc/self/exe", ec).string();
  // An empty path tells the callers that the program is unknown: enabling is then refused and
  // mending does nothing.
  return ec ? fs::path() : running_program(link);
}

namespace {

// Where a command line's program is: a path as it is, a bare name on PATH.
std::optional<fs::path> resolve_program(const std::string& program) {
  // `entry_program` answers an empty name for an entry without a usable Exec; it counts as a
  // missing program here.
  if (program.empty()) return std::nullopt;
  if (program.find('/') == std::string::npos) {
    // GLib also checks that the file can be executed, and its answer must be freed with `g_free`.
    gchar* found = g_find_program_in_path(program.c_str());
    if (!found) return std::nullopt;
    fs::path path = found;
    g_free(found);
    return path;
  }
  // A name with a slash is not searched on PATH; it must exist and be executable by this user.
  if (::access(program.c_str(), X_OK) != 0) return std::nullopt;
  return fs::path(program);
}

// Compares the paths with their symbolic links resolved, so a link on PATH equals the binary it
// leads to. The weak form accepts a path whose last parts are missing, as after the running binary
// was removed. An error counts as a different program.
bool same_program(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(a, ec1), cb = fs::weakly_canonical(b, ec2);
  return !ec1 && !ec2 && ca == cb;
}

// The program an entry's Exec starts, as written.
std::optional<std::string> entry_program(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  std::optional<std::string> program;
  if (g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* exec =
            g_key_file_get_string(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC, nullptr)) {
      gchar** argv = nullptr;
      // GKeyFile has already undone the string escaping, and this undoes the quoting:
      // `"/opt/a\\$b"` in the file is `"/opt/a\$b"` in `exec` and `/opt/a$b` in argv[0]. On a
      // failed parse `argv` stays null, which `g_strfreev` accepts.
      if (g_shell_parse_argv(exec, nullptr, &argv, nullptr) && argv[0]) program = argv[0];
      g_strfreev(argv);
      g_free(exec);
    }
    // Empty means an entry that was read but starts nothing usable; no value at all means the file
    // could not be loaded. `mend_autostart` rewrites the first and leaves the second alone.
    if (!program) program = std::string();
  }
  g_key_file_free(keys);
  return program;
}

}  // namespace

std::string login_program(const fs::path& running) {
  std::string name = running.filename().string();
  // A bare name keeps working when the program moves to another folder on PATH. The comparison
  // keeps out a different program that PATH finds first under the same name.
  if (auto on_path = resolve_program(name); on_path && same_program(*on_path, running)) return name;
  return running.string();
}

std::expected<std::optional<std::string>, std::string> mend_autostart(const fs::path& file,
                                                                      const Identity& identity,
                                                                      const fs::path& running) {
  auto on = autostart_enabled(file);
  if (!on) return std::unexpected(on.error());
  // An absent or hidden entry is left as it is, so mending never turns launch at login on.
  if (!*on || running.empty()) return std::nullopt;
  const std::optional<std::string> named = entry_program(file);
  if (!named) return std::nullopt;
  // Compares programs, not texts: a bare name and a full path that lead to the running binary are
  // both left alone.
  if (auto found = resolve_program(*named); found && same_program(*found, running)) return std::nullopt;
  auto written = enable_autostart(file, autostart_entry(identity, login_program(running)));
  if (!written) return std::unexpected(written.error());
  // The old program, read before the entry was overwritten; empty if the entry had no usable Exec.
  return *named;
}

std::expected<void, std::string> enable_autostart(const fs::path& file, std::string_view entry) {
  std::error_code ec;
  // The autostart folder may not exist yet; one that is already there is no error.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("cannot create " + file.parent_path().string() + ": " + ec.message());
  auto written = write_atomically(file, entry);
  if (!written) return std::unexpected("cannot write " + file.string() + ": " + written.error());
  return {};
}

std::expected<void, std::string> disable_autostart(const fs::path& file) {
  // A file that is already gone is the wanted result, so disabling twice succeeds.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("cannot remove " + file.string() + ": " + std::strerror(errno));
  return {};
}

std::expected<bool, std::string> autostart_enabled(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  GError* err = nullptr;
  bool loaded = g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &err);
  // The answer for a missing file, the one load failure that is not reported as an error.
  std::expected<bool, std::string> answer = false;
  if (loaded) {
    // An entry without a Hidden key yields FALSE and sets the error, which is dropped: such an
    // entry is enabled.
    GError* hidden_err = nullptr;
    gboolean hidden =
        g_key_file_get_boolean(keys, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_HIDDEN, &hidden_err);
    g_clear_error(&hidden_err);
    answer = !hidden;
  } else if (!g_error_matches(err, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    answer = std::unexpected("cannot read " + file.string() + ": " + err->message);
  }
  g_clear_error(&err);
  g_key_file_free(keys);
  return answer;
}

// ---------------------------------------------------------------------------
// URL opener

std::expected<void, std::string> check_open_url(const Context& context, std::string_view label,
                                                std::string_view url) {
  // Browsers read a backslash as a slash and drop blanks that GUri keeps, so
  // such a URL could name another host than the one checked; a user part only
  // serves to disguise the host.
  const bool plain =
      std::ranges::none_of(url, [](unsigned char c) { return c <= 0x20 || c == '\\' || c >= 0x7f; });
  bool userinfo = false;
  if (GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr)) {
    // Any user part counts, even an empty one, since GUri answers null only where there is none.
    userinfo = g_uri_get_userinfo(uri) != nullptr;
    g_uri_unref(uri);
  }
  // The scope depends on the window's label, so one window may be refused a URL that another may
  // open.
  if (!plain || userinfo || !url_in_scope(open_url_scope(context, label), url))
    return std::unexpected("the URL " + std::string(url) + " may not be opened from this window");
  return {};
}

// ---------------------------------------------------------------------------
// Serving the pages

namespace {

std::expected<std::string, std::string> string_arg(const json& args, const char* key, std::string_view op) {
  // The order matters: the key is looked up only in an object, and read only once it is known to
  // exist, as the const `[]` must not be used for a missing key.
  if (!args.is_object() || !args.contains(key) || !args[key].is_string())
    return std::unexpected("invalid args for " + std::string(op) + ": " + key + " must be a string");
  return args[key].get<std::string>();
}

// Takes the resolver alone, for tasks that run later and hold a copy of it instead of the
// invocation.
void answer(const Resolver& resolver, const std::expected<void, std::string>& done) {
  if (done)
    resolver.resolve(nullptr);
  else
    resolver.reject(done.error());
}
void answer(Invocation& inv, const std::expected<void, std::string>& done) { answer(inv.resolver, done); }

}  // namespace

void serve_shortcuts(App& app, std::shared_ptr<desktop::Shortcuts> backend) {
  // From here on `app.state<ShortcutService>()` finds the service; without this call, registering
  // is rejected as not available. The callback refers to `app`, which must outlive the service.
  app.manage(std::make_shared<ShortcutService>(
      std::move(backend),
      [&app](const std::string& label, const json& payload) { app.emit_to(label, kShortcutEvent, payload); }));
}

// True means that the call has been answered or that a task will answer it. False leaves the
// resolver untouched, and the caller must then reject the call.
bool serve_shell_service(App& app, std::string_view op, Invocation& inv) {
  const std::string& label = inv.label;
  if (op == "shortcuts.register" || op == "shortcuts.unregister") {
    auto shortcut = string_arg(inv.args, "shortcut", op);
    if (!shortcut) {
      inv.resolver.reject(shortcut.error());
      return true;
    }
    auto service = app.state<ShortcutService>();
    if (!service) {
      inv.resolver.reject("global shortcuts are not available");
      return true;
    }
    auto done = op == "shortcuts.register" ? service->add(label, *shortcut) : service->remove(label, *shortcut);
    // A refused shortcut is logged as well as answered, so it can be traced without the page's
    // help.
    if (!done) diag::log("native", "shortcuts: " + done.error());
    answer(inv, done);
    return true;
  }
  if (op == "shortcuts.unregister_all") {
    // Without the service no shortcut can be held, so the call still succeeds.
    if (auto service = app.state<ShortcutService>()) service->remove_all(label);
    inv.resolver.resolve(nullptr);
    return true;
  }
  if (op.starts_with("autostart.")) {
    // The entry is written with an fsync, which can hold the GTK thread for
    // tens of milliseconds; the files thread keeps the calls in their order.
    const fs::path file = autostart_file(app.context().identity.identifier);
    // Copied because the tasks below answer after this function has returned, when the invocation
    // may be gone.
    Resolver resolver = inv.resolver;
    if (op == "autostart.enable") {
      // Found before the task is queued, so an unknown program is rejected at once and nothing is
      // written. The entry's text is also built here, and the task only writes it.
      const fs::path program = running_program();
      if (program.empty()) {
        inv.resolver.reject("cannot find the running program");
        return true;
      }
      app.spawn([file, entry = autostart_entry(app.context().identity, login_program(program)),
                 resolver] { answer(resolver, enable_autostart(file, entry)); },
                App::Work::Files);
    } else if (op == "autostart.disable") {
      app.spawn([file, resolver] { answer(resolver, disable_autostart(file)); }, App::Work::Files);
    } else if (op == "autostart.is_enabled") {
      app.spawn(
          [file, resolver] {
            auto on = autostart_enabled(file);
            if (on)
              resolver.resolve(*on);
            else
              resolver.reject(on.error());
          },
          App::Work::Files);
    } else {
      return false;
    }
    return true;
  }
  if (op == "clipboard.write_text") {
    auto text = string_arg(inv.args, "text", op);
    auto host = app.state<desktop::Host>();
    // A bad argument is reported ahead of a missing clipboard.
    if (!text || !host) {
      inv.resolver.reject(text ? std::string("the clipboard is not available") : text.error());
      return true;
    }
    // The clipboard's own thread serves the text for as long as we own it.
    app.spawn([host, text = std::move(*text), resolver = inv.resolver] {
      auto written = host->desktop().clipboard.write(
          {desktop::ClipboardItem{{{std::string(desktop::kPlainTextType), desktop::bytes_of(text)}}}});
      if (written)
        resolver.resolve(nullptr);
      else
        resolver.reject(written.error());
    });
    return true;
  }
  if (op == "opener.open_url") {
    auto url = string_arg(inv.args, "url", op);
    if (!url) {
      inv.resolver.reject(url.error());
      return true;
    }
    // Must stay ahead of `open_uri`, which hands the URL to the desktop.
    if (auto allowed = check_open_url(app.context(), label, *url); !allowed) {
      inv.resolver.reject(allowed.error());
      return true;
    }
    if (auto opened = desktop::glib::open_uri(*url); !opened) {
      inv.resolver.reject("cannot open the URL: " + opened.error());
      return true;
    }
    inv.resolver.resolve(nullptr);
    return true;
  }
  return false;
}

void mend_launch_at_login(App& app) {
  const fs::path file = autostart_file(app.context().identity.identifier);
  // Uses the same files thread as the pages' enable and disable calls, so it does not run in the
  // midst of one. The identity is copied, as the task runs later.
  app.spawn(
      [file, identity = app.context().identity] {
        const fs::path running = running_program();
        auto mended = mend_autostart(file, identity, running);
        if (!mended)
          diag::log("native", "login item: " + mended.error());
        else if (*mended)
          diag::log("native", "login item: the entry started \"" + **mended + "\", now " + login_program(running));
      },
      App::Work::Files);
}

void page_started(App& app, const std::string& label) {
  // A reloaded page registers its shortcuts anew, which `add` would refuse as already registered
  // if the old entries stayed.
  if (auto service = app.state<ShortcutService>()) service->remove_all(label);
}

}  // namespace shell
