#pragma once
// The product's fixed names, low in the tree so that any module can learn
// them without reaching into start-up.

namespace identity {

inline constexpr const char* kProductName = "Ortavo";
inline constexpr const char* kVersion = "1.0.2";
inline constexpr const char* kAppIdentifier = "app.ortavo.Ortavo";
inline constexpr const char* kWebsiteHost = "ortavo.app";

}  // namespace identity
