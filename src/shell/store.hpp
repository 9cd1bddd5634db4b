#pragma once
// The shell's key-value store for the pages: JSON files in the application's
// configuration folder, opened by name, shared by every page that opens the
// same file, saved a short delay after a change and on exit.
//
// Every set and delete of a key is announced to every page that opened the
// file, the writing page included, as "store://change" with
// {path, rid, seq, key, exists, value}. seq counts the file's changes, so a
// page can drop announcements its load already saw.
//
// Values travel as JSON text both ways: the bridge's own JSON reader sorts
// object keys, and a page compares values by their text, key order included.
//
// GTK thread only (or one thread of the caller's choice in tests).

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

inline constexpr std::string_view kStoreChangeEvent = "store://change";
inline constexpr std::chrono::milliseconds kDefaultAutoSave{100};

// "$XDG_CONFIG_HOME" when it is absolute, else "~/.config".
std::filesystem::path config_home();

// A reader, or a crash at any moment, sees either the old file or the new one.
std::expected<void, std::string> write_atomically(const std::filesystem::path& target, std::string_view bytes);

// "$XDG_CONFIG_HOME/<identifier>", "~/.config/<identifier>" without it.
std::filesystem::path store_folder(std::string_view identifier);

class StoreService {
public:
  using json = nlohmann::json;
  using Announce = std::function<void(const std::string& label, const json& payload)>;
  // Runs fire once, after delay, on the store's thread.
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;

  StoreService(std::filesystem::path folder, Announce announce, Schedule schedule);
  ~StoreService();
  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;

  // One operation ("load", "get", "set", "delete", ...; the part after
  // "store.") called from the page of window `label`.
  std::expected<json, std::string> operate(std::string_view op, const json& args, std::string_view label);

  // Writes every file with unsaved changes now.
  void flush();

  struct File;

private:
  std::expected<std::shared_ptr<File>, std::string> load(const std::string& name, std::chrono::milliseconds delay);
  void changed(File& file, const std::string& key, const nlohmann::ordered_json* value);

  std::filesystem::path folder_;
  Announce announce_;
  Schedule schedule_;
  std::map<std::string, std::shared_ptr<File>, std::less<>> files_;  // by file name
  std::uint64_t next_rid_ = 1;
};

}  // namespace shell
