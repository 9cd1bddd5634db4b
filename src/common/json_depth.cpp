/*
 * Both checks keep their own record of depth, a counter for text and a heap-allocated work list
 * for parsed values, so deep input costs no call stack.
 */
#include "common/json_depth.hpp"

#include <utility>
#include <vector>

namespace ortavo::json_depth {

bool text_within(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // whatever is escaped cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        // A stray closer at depth 0 is ignored; letting the counter wrap would make later openers
        // count one too low.
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

bool value_within(const nlohmann::json& value, std::size_t limit) {
  // (value, its depth) still to look into.
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    // With limit 1, [] passes, but in [[]] the inner array is queued with depth 1 and fails.
    if (depth + 1 > limit) return false;
    for (const auto& child : *node) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace ortavo::json_depth
