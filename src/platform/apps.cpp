/*
 * Answers questions about other applications from the desktop's workspace, and hashes the hardware
 * id into an install identifier. running_apps, frontmost_app and front_app_excluded pass their
 * workspace reads to on_main, where frontmost_on_main and app_info do the work, and they treat a
 * failed hand-over like finding nothing. app_names asks the workspace on its caller's thread
 * instead and keeps the results in a process-wide guarded cache.
 */
#include "platform/apps.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <set>

#include "common/guarded.hpp"
#include "diag/log.hpp"
#include "platform/on_main.hpp"

namespace platform {

namespace {

constexpr std::string_view kInstallSalt = "quvexo-lodgeme-p4:";

// A missing key means never looked up, while an empty value records a lookup that found no name.
// The map is never freed, so threads still running at exit can use it.
ortavo::Guarded<std::map<std::string, std::optional<std::string>>>& app_name_cache() {
  static auto* cache = new ortavo::Guarded<std::map<std::string, std::optional<std::string>>>();
  return *cache;
}

// Lower-cases beyond ASCII, so "Élan" becomes "élan"; in byte order that still sorts after
// "zebra".
std::string unicode_lower(const std::string& s) {
  char* lower = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = lower ? lower : s;
  g_free(lower);
  return out;
}

}  // namespace

nlohmann::json to_json(const AppInfo& app) {
  return nlohmann::json{{"bundleId", app.bundle_id}, {"name", app.name}};
}

std::vector<AppInfo> running_apps(const desktop::Desktop& desktop) {
  desktop::Workspace& workspace = desktop.workspace;
  auto listed = on_main(desktop.main, desktop.clock, [&workspace] {
    std::vector<AppInfo> apps;
    for (const auto& app : workspace.running_apps()) {
      if (!app.regular) continue;
      if (auto info = app_info(app)) apps.push_back(std::move(*info));
    }
    return apps;
  });
  if (!listed) return {};
  std::vector<std::pair<std::string, AppInfo>> keyed;
  // std::move is only a cast here: the key is computed from the name before emplace_back moves the
  // AppInfo.
  for (auto& app : *listed) keyed.emplace_back(unicode_lower(app.name), std::move(app));
  // Byte order of the lower-cased UTF-8 names; a prefix sorts first.
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, AppInfo>::first);
  std::vector<AppInfo> out;
  for (auto& [key, app] : keyed) {
    // Compares with the last kept entry only, so it relies on the sort having brought equal names
    // together. The sort is stable, so the first one listed stays.
    if (!out.empty() && out.back().bundle_id == app.bundle_id) continue;
    out.push_back(std::move(app));
  }
  return out;
}

std::optional<AppInfo> frontmost_app(const desktop::Desktop& desktop) {
  desktop::Workspace& workspace = desktop.workspace;
  auto front = on_main(desktop.main, desktop.clock, [&workspace] { return frontmost_on_main(workspace); });
  if (!front || !*front) return std::nullopt;
  return (*front)->second;
}

Exclusion front_app_excluded(const desktop::Desktop& desktop, const config::Exclusions& patterns) {
  desktop::Workspace& workspace = desktop.workspace;
  auto front = on_main(desktop.main, desktop.clock, [&workspace] { return frontmost_on_main(workspace); });
  // An unknown front application counts as not excluded.
  if (!front || !*front) return Exclusion::None;
  const auto& [pid, app] = **front;
  // Our own process is never excluded, even when a pattern matches its bundle id.
  if (pid == workspace.own_pid()) return Exclusion::None;
  // Answered on the main thread, so the tree is not asked here: the selection
  // operations look at the focused element's role themselves.
  if (app.terminal) return Exclusion::Terminal;
  return patterns.matches(app.bundle_id) ? Exclusion::Listed : Exclusion::None;
}

std::map<std::string, std::optional<AppName>> app_names(desktop::Workspace& workspace,
                                                        std::span<const std::string> bundle_ids) {
  std::vector<std::string> taken;
  std::set<std::string_view> seen;
  for (const std::string& id : bundle_ids) {
    // The cap counts accepted ids, so blanks, patterns ending in '*' and repeats use none of it.
    // Of 250 distinct ids the last 50 are absent from the answer, not null.
    if (taken.size() == kMaxAppNames) break;
    if (id.empty() || id.back() == '*' || seen.contains(id)) continue;
    // The view points into the caller's strings; one into `taken` could dangle when that vector
    // grows.
    seen.insert(id);
    taken.push_back(id);
  }

  std::map<std::string, std::optional<AppName>> answer;
  std::vector<std::string> misses;
  auto& cache = app_name_cache();
  bool read = cache
                  .read([&](const auto& names) {
                    for (const std::string& id : taken) {
                      auto it = names.find(id);
                      if (it == names.end()) {
                        misses.push_back(id);
                      } else {
                        answer[id] = it->second ? std::optional<AppName>(AppName{*it->second}) : std::nullopt;
                      }
                    }
                    return true;
                  })
                  .has_value();
  // The lambda's true only shows that the read took place. If it did not, every id is looked up
  // again.
  if (!read) misses = taken;
  if (misses.empty()) return answer;

  std::size_t from_cache = taken.size() - misses.size();
  std::vector<std::pair<std::string, std::optional<std::string>>> looked_up;
  // Runs between the cache's read and write, so the workspace is not called from inside either.
  // Two callers may look up the same id; the later write wins.
  for (const std::string& id : misses) {
    auto installed = workspace.installed_app(id);
    looked_up.emplace_back(id, installed ? bundle_display_name(*installed) : std::nullopt);
  }
  cache.write([&](auto& names) {
    for (const auto& [id, name] : looked_up) names[id] = name;
  });
  diag::log("native", "app names: " + std::to_string(misses.size()) + " looked up, " + std::to_string(from_cache) +
                          " from the cache");
  // Filled from the lookups, not the cache, so the answer is complete even if the write failed.
  for (auto& [id, name] : looked_up) answer[id] = name ? std::optional<AppName>(AppName{*name}) : std::nullopt;
  return answer;
}

// Hashes salt, hardware id and, when given, ":" and the nonce, then uses the first 16 of the 32
// digest bytes. Changing the salt or the order changes the identifiers. An empty nonce still feeds
// ":", so it differs from none.
std::string install_id_from(std::string_view hardware_id, std::optional<std::string_view> nonce) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  auto feed = [sum](std::string_view bytes) {
    g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  };
  feed(kInstallSalt);
  feed(hardware_id);
  if (nonce) {
    feed(":");
    feed(*nonce);
  }
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(sum, digest, &length);
  g_checksum_free(sum);
  // Sets the UUID version and variant bits: 0xB7 in byte 6 becomes 0x47, and 0xF1 in byte 8
  // becomes 0xB1.
  digest[6] = static_cast<guint8>((digest[6] & 0x0F) | 0x40);
  digest[8] = static_cast<guint8>((digest[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace platform

namespace platform {

std::optional<std::pair<std::int32_t, AppInfo>> frontmost_on_main(desktop::Workspace& workspace) {
  auto front = workspace.front_app();
  if (!front) return std::nullopt;
  auto info = app_info(*front);
  if (!info) return std::nullopt;
  return std::pair{front->pid, std::move(*info)};
}

// An application without a bundle id gives nothing, so it is neither listed nor reported as being
// in front.
std::optional<AppInfo> app_info(const desktop::RunningApp& app) {
  if (app.bundle_id.empty()) return std::nullopt;
  std::string name = app.name && !app.name->empty() ? *app.name : app.bundle_id;
  return AppInfo{app.bundle_id, std::move(name), app.terminal};
}

// The first non-empty one wins: display name, name, then the file name without its extension,
// "Editor" for a path ending in "Editor.desktop".
std::optional<std::string> bundle_display_name(const desktop::InstalledApp& app) {
  if (app.display_name && !app.display_name->empty()) return app.display_name;
  if (app.name && !app.name->empty()) return app.name;
  std::string stem = std::filesystem::path(app.path).stem().string();
  if (!stem.empty()) return stem;
  return std::nullopt;
}

bool is_quiet_in(const AppInfo& app, const config::Exclusions& patterns) {
  if (!patterns.matches(app.bundle_id)) return false;
  diag::log("native", "ortavo stays quiet in " + diag::cut(app.bundle_id));
  return true;
}

void say_terminal(const AppInfo& app) {
  diag::log("native", "ortavo stays out of " + diag::cut(app.bundle_id) + ": it is a terminal");
}

std::optional<std::string> read_hardware_id(desktop::Workspace& workspace) {
  auto id = workspace.hardware_id();
  // all_of holds for an empty string too, so empty and blank ids both count as unreadable.
  if (!id || std::ranges::all_of(*id, [](unsigned char c) { return std::isspace(c); })) return std::nullopt;
  return id;
}

// The first call settles the answer, so a failed read is kept as well and a later call's workspace
// is not asked.
std::optional<std::string> hardware_id(desktop::Workspace& workspace) {
  static std::once_flag once;
  static std::optional<std::string> cell;
  std::call_once(once, [&] { cell = read_hardware_id(workspace); });
  return cell;
}

void reset_app_name_cache_for_tests(bool poisoned) {
  auto& cache = app_name_cache();
  // Healed before the clear, so that a lock poisoned by an earlier test does not stop it.
  cache.heal_for_tests();
  cache.write([](auto& names) { names.clear(); });
  if (poisoned) cache.poison();
}

}  // namespace platform
