#pragma once
// The machine's hardware id on Linux: the systemd/D-Bus machine id.

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace desktop::glib {

// Where the id is kept, the authoritative copy first.
inline const std::filesystem::path kMachineIdPaths[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// The first of the files that holds a non-blank text, without its trailing
// newline (any other white space is kept); none when no file does.
std::optional<std::string> read_machine_id(std::span<const std::filesystem::path> paths);

}  // namespace desktop::glib
