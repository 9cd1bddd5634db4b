/*
 * Keeps each opened store file in memory as an ordered JSON object and serves the pages'
 * operations on it. A load reads the file if it is not held yet, adds the calling window to its
 * openers and returns a rid, which operations on keys must then present. Edits pass through
 * changed(), which marks the file dirty, schedules a delayed save unless one is pending, and
 * announces the key to the openers. Saving writes a temporary file and renames it over the old
 * one. Refusals and failures come back as error text.
 */
#include "shell/store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>

#include "diag/log.hpp"
#include "shell/errors.hpp"
#include "shell/store_text.hpp"

namespace shell {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// The pages' two files; no other name reaches the disk.
constexpr std::string_view kKnownFiles[] = {"sync.json", "local.json"};
constexpr std::int64_t kMaxAutoSaveMs = 60'000;

bool known_file(std::string_view name) {
  return std::find(std::begin(kKnownFiles), std::end(kKnownFiles), name) != std::end(kKnownFiles);
}

void log(const std::string& line) { diag::log("native", "store: " + line); }

// Reads errno as it stands, so call it before anything that may overwrite errno, such as close or
// unlink.
std::string errno_text() { return std::strerror(errno); }

// None when the file does not exist.
std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(errno_text());
  }
  // A file of zero bytes comes back as empty text, not as none, so read_store treats it as a file
  // that does not parse rather than as a missing one.
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = errno_text();
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

// Makes a rename inside the folder durable, since syncing the file alone does not cover its
// directory entry. Failures are ignored: the new file is already in place by then.
void fsync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &parts);
  return buf;
}

// Under a name no earlier copy has, so nothing moved aside is ever replaced.
std::expected<fs::path, std::string> move_aside(const fs::path& path) {
  const std::string base = path.string() + ".corrupt-" + utc_stamp();
  // The first try has no suffix, later ones end in -1 up to -999, so copies made within the same
  // second still get names of their own.
  for (int n = 0; n < 1000; ++n) {
    const std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
      return fs::path(candidate);
    if (errno == EEXIST) continue;
    // Some file systems lack the flag: check, then rename.
    if (errno == EINVAL) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) continue;
      if (::rename(path.c_str(), candidate.c_str()) == 0) return fs::path(candidate);
    }
    return std::unexpected(errno_text());
  }
  return std::unexpected(std::string("too many copies moved aside already"));
}

// A file that does not parse is moved aside, reported and replaced by an
// empty store; one that cannot be read or moved fails the load, so nothing
// overwrites it.
std::expected<ojson, std::string> read_store(const fs::path& path, const std::string& name) {
  auto text = read_file(path);
  if (!text) {
    log("cannot read " + name + ": " + text.error());
    return std::unexpected("cannot read the store file " + name + ": " + text.error());
  }
  if (!*text) return ojson::object();
  auto parsed = store_text::read_file(**text);
  if (parsed) return std::move(*parsed);
  // The reason starts with a verb, so the file name in front makes a sentence: "sync.json is not
  // valid JSON (at byte 12)".
  const std::string& wrong = parsed.error().what;
  auto moved = move_aside(path);
  if (!moved) {
    log(name + " " + wrong + " and cannot be moved aside: " + moved.error());
    return std::unexpected("the store file " + name + " " + wrong +
                           " and cannot be moved aside: " + moved.error());
  }
  log(name + " " + wrong + "; moved aside to " + moved->filename().string());
  return ojson::object();
}

std::string invalid(std::string_view op, std::string_view what) {
  return "invalid args for store." + std::string(op) + ": " + std::string(what);
}

}  // namespace

std::expected<void, std::string> write_atomically(const fs::path& target, std::string_view bytes) {
  // The temporary file sits beside the target because rename works only within one file system.
  // Its name is fixed, so a leftover from an interrupted write is truncated and reused, and two
  // writes to the same target must not overlap.
  const fs::path temp = target.string() + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text());
  // Callers pass errno_text() as the argument, so the message is fixed before close and unlink can
  // change errno. The fd test lets failures after the explicit close come here too without closing
  // the number twice.
  auto fail = [&](std::string err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(err));
  };
  std::size_t done = 0;
  // write may take fewer bytes than offered: if it takes 4 of 10, the next round offers the 6 that
  // start at offset 4.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    done += static_cast<std::size_t>(n);
  }
  // The bytes must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (::fsync(fd) != 0) return fail(errno_text());
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno_text());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_text());
  fsync_folder(target.parent_path());
  return {};
}

// An empty or relative XDG_CONFIG_HOME counts as unset. With HOME unset or empty as well, the
// result is "/.config".
fs::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return xdg;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / ".config";
}

fs::path store_folder(std::string_view identifier) { return config_home() / std::string(identifier); }

struct StoreService::File {
  std::string name;
  fs::path path;
  std::uint64_t rid = 0;
  std::uint64_t seq = 0;  // changes so far
  ojson data = ojson::object();
  std::set<std::string, std::less<>> openers;  // window labels
  std::chrono::milliseconds delay = kDefaultAutoSave;
  bool dirty = false;
  bool save_pending = false;

  // Does nothing unless there are unsaved changes, so the timer, an explicit save and flush() may
  // all call it in any order. On failure dirty stays set, and the next call tries again.
  std::expected<void, std::string> save() {
    if (!dirty) return {};
    std::string failure;
    try {
      std::error_code ec;
      fs::create_directories(path.parent_path().parent_path(), ec);
      // Only the store's own folder gets mode 0700; its parents are made with the default mode. A
      // folder that already exists keeps the mode it has. An error in creating the parents is not
      // checked above, because mkdir then fails too.
      if (::mkdir(path.parent_path().c_str(), 0700) != 0 && errno != EEXIST) {
        failure = errno_text();
      } else if (auto written = write_atomically(path, data.dump(2) + "\n"); !written) {
        failure = written.error();
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      log("cannot save " + name + ": " + failure);
      return std::unexpected("cannot save the store file " + name + ": " + failure);
    }
    dirty = false;
    return {};
  }
};

StoreService::StoreService(fs::path folder, Announce announce, Schedule schedule)
    : folder_(std::move(folder)), announce_(std::move(announce)), schedule_(std::move(schedule)) {}

StoreService::~StoreService() { flush(); }

void StoreService::flush() {
  // A failed save is logged by save() itself and does not keep the remaining files from being
  // written.
  for (auto& [name, file] : files_) (void)file->save();
}

std::expected<std::shared_ptr<StoreService::File>, std::string> StoreService::load(
    const std::string& name, std::chrono::milliseconds delay) {
  // Pages sharing a file get the shortest delay any of them asked for.
  if (auto it = files_.find(name); it != files_.end()) {
    // The shorter delay applies from the next scheduled save: 250 ms followed by a load asking for
    // 100 ms gives 100, but a save already pending keeps its time.
    it->second->delay = std::min(it->second->delay, delay);
    return it->second;
  }
  auto file = std::make_shared<File>();
  file->name = name;
  file->delay = delay;
  file->path = folder_ / name;
  auto data = read_store(file->path, name);
  // A file that failed to load is not entered in files_, so a later load reads the disk again.
  if (!data) return std::unexpected(data.error());
  file->data = std::move(*data);
  file->rid = next_rid_++;
  files_.emplace(name, file);
  return file;
}

namespace {

void announce_change(StoreService::File& file, const StoreService::Announce& announce, const std::string& key,
                     const ojson* value) {
  // Counted once per key, not per operation: clearing three keys at seq 4 announces 5, 6 and 7.
  ++file.seq;
  json payload = {
      {"path", file.name}, {"rid", file.rid}, {"seq", file.seq}, {"key", key}, {"exists", value != nullptr}};
  if (value) payload["value"] = value->dump();
  for (const std::string& label : file.openers) announce(label, payload);
}

}  // namespace

void StoreService::changed(File& file, const std::string& key, const ojson* value) {
  file.dirty = true;
  // Changes made while a save is pending join it, and the delay is not restarted, so steady
  // writing cannot put the save off.
  if (!file.save_pending) {
    file.save_pending = true;
    // The weak pointer lets the timer outlive the service: if the file is gone when it fires,
    // nothing happens.
    std::weak_ptr<File> weak = files_.at(file.name);
    schedule_(file.delay, [weak] {
      if (auto f = weak.lock()) {
        // Reset before saving, so the next change schedules a new save even if this one fails.
        f->save_pending = false;
        (void)f->save();
      }
    });
  }
  announce_change(file, announce_, key, value);
}

std::expected<json, std::string> StoreService::operate(std::string_view op, const json& args,
                                                       std::string_view label) {
  if (!args.is_object()) return std::unexpected(invalid(op, "the arguments must be an object"));
  auto string_arg = [&](const char* key) -> std::expected<std::string, std::string> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
      return std::unexpected(invalid(op, std::string(key) + " must be a string"));
    return it->get<std::string>();
  };

  if (op == "load" || op == "get_store") {
    auto name = string_arg("path");
    if (!name) return std::unexpected(name.error());
    // Must come before the name is joined to the folder: an absolute path would replace the
    // folder, and ".." would lead out of it.
    if (!known_file(*name)) return std::unexpected("unknown store file: " + *name);
    if (op == "get_store") {
      auto it = files_.find(*name);
      if (it == files_.end() || !it->second->openers.contains(label)) return nullptr;
      return it->second->rid;
    }
    std::chrono::milliseconds delay = kDefaultAutoSave;
    // A missing or null autoSave means the default; 0 and 60000 are both accepted. An unsigned
    // number too large for int64 turns negative in the conversion and is refused as well.
    if (auto it = args.find("autoSave"); it != args.end() && !it->is_null()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > kMaxAutoSaveMs)
        return std::unexpected(invalid(op, "autoSave must be a delay in milliseconds"));
      delay = std::chrono::milliseconds(it->get<std::int64_t>());
    }
    auto file = load(*name, delay);
    if (!file) return std::unexpected(file.error());
    File& f = **file;
    // A set, so a window that loads the same file twice still gets each announcement once.
    f.openers.emplace(label);
    return json{{"rid", f.rid}, {"seq", f.seq}, {"data", f.data.dump()}};
  }

  // Every operation from here on needs the rid of a store this window has loaded, so an unknown
  // operation without one is refused for its rid, not for its name.
  auto rid = args.find("rid");
  if (rid == args.end() || !rid->is_number_unsigned())
    return std::unexpected(invalid(op, "rid must be a store number"));
  auto found = std::find_if(files_.begin(), files_.end(),
                            [&](const auto& entry) { return entry.second->rid == rid->get<std::uint64_t>(); });
  if (found == files_.end() || !found->second->openers.contains(label))
    return std::unexpected(std::string("that store is not open in this window"));
  File& f = *found->second;

  if (op == "get" || op == "has" || op == "set" || op == "delete") {
    auto key = string_arg("key");
    if (!key) return std::unexpected(key.error());
    auto it = f.data.find(*key);
    // The value travels as text, which tells the two cases apart: a missing key gives JSON null, a
    // stored null gives the string "null".
    if (op == "get") return it == f.data.end() ? json(nullptr) : json(it->dump());
    if (op == "has") return it != f.data.end();
    if (op == "delete") {
      if (it == f.data.end()) return false;
      f.data.erase(it);
      changed(f, *key, nullptr);
      return true;
    }
    auto text = string_arg("value");
    if (!text) return std::unexpected(text.error());
    auto value = store_text::read_value(*text);
    if (!value)
      return std::unexpected(
          invalid(op, value.error().too_deep ? "value " + value.error().what : "value must be JSON text"));
    // An existing key keeps its place in the order and a new one goes last, which is also the
    // order written to the file.
    f.data[*key] = std::move(*value);
    changed(f, *key, &f.data[*key]);
    return nullptr;
  }
  if (op == "clear" || op == "reset") {
    // The keys are copied first because the data is emptied before any announcement goes out; a
    // page reacting to the first one already finds the store empty.
    std::vector<std::string> keys;
    for (const auto& [key, value] : f.data.items()) keys.push_back(key);
    f.data = ojson::object();
    for (const std::string& key : keys) changed(f, key, nullptr);
    return nullptr;
  }
  if (op == "keys") {
    json keys = json::array();
    for (const auto& [key, value] : f.data.items()) keys.push_back(key);
    return keys;
  }
  if (op == "values") {
    ojson values = ojson::array();
    for (const auto& [key, value] : f.data.items()) values.push_back(value);
    return values.dump();
  }
  if (op == "entries") return f.data.dump();
  if (op == "length") return f.data.size();
  if (op == "save") {
    if (auto saved = f.save(); !saved) return std::unexpected(saved.error());
    return nullptr;
  }
  if (op == "reload") {
    // If the read fails, the data in memory and its unsaved changes stay as they were. If it
    // succeeds, those changes are dropped, and a pending save finds the file not dirty and writes
    // nothing.
    auto fresh = read_store(f.path, f.name);
    if (!fresh) return std::unexpected(fresh.error());
    ojson old = std::move(f.data);
    f.data = std::move(*fresh);
    f.dirty = false;
    // Keys that vanished are announced first, then new and changed ones. Values are compared by
    // their text, so a different key order inside a value counts as a change, while a different
    // order of the store's own keys does not.
    for (const auto& [key, value] : old.items())
      if (!f.data.contains(key)) announce_change(f, announce_, key, nullptr);
    for (const auto& [key, value] : f.data.items())
      if (!old.contains(key) || old.at(key).dump() != value.dump()) announce_change(f, announce_, key, &value);
    return nullptr;
  }
  return std::unexpected(errors::command_not_found("store." + std::string(op)));
}

}  // namespace shell
