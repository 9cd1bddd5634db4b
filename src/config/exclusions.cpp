#include "config/exclusions.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace config {

struct Exclusions::Prepared {
  std::vector<std::string> patterns;
  // Views into `patterns`, which never changes once prepared.
  std::unordered_set<std::string_view> exact;
  std::unordered_set<std::string_view> prefixes;
  // The distinct prefix lengths, ascending: a check looks up the id's own
  // prefix of each length, so its cost follows the ids, not the list.
  std::vector<std::size_t> prefix_lengths;

  explicit Prepared(std::vector<std::string> given) : patterns(std::move(given)) {
    for (const std::string& pattern : patterns) {
      if (pattern.empty()) continue;
      const std::string_view view = pattern;
      if (view.back() == '*') {
        const std::string_view prefix = view.substr(0, view.size() - 1);
        if (prefixes.insert(prefix).second) prefix_lengths.push_back(prefix.size());
      } else {
        exact.insert(view);
      }
    }
    // Iterator algorithms: clang 14's fuzz build cannot take libstdc++ 12's ranges here.
    std::sort(prefix_lengths.begin(), prefix_lengths.end());
    prefix_lengths.erase(std::unique(prefix_lengths.begin(), prefix_lengths.end()), prefix_lengths.end());
  }
};

Exclusions::Exclusions(std::vector<std::string> patterns) {
  if (!patterns.empty()) prepared_ = std::make_shared<const Prepared>(std::move(patterns));
}

Exclusions::Exclusions(std::initializer_list<std::string> patterns)
    : Exclusions(std::vector<std::string>(patterns)) {}

bool Exclusions::matches(std::string_view bundle_id) const {
  if (!prepared_) return false;
  if (prepared_->exact.contains(bundle_id)) return true;
  for (const std::size_t length : prepared_->prefix_lengths) {
    if (length > bundle_id.size()) break;
    if (prepared_->prefixes.contains(bundle_id.substr(0, length))) return true;
  }
  return false;
}

const std::vector<std::string>& Exclusions::patterns() const {
  static const std::vector<std::string> none;
  return prepared_ ? prepared_->patterns : none;
}

}  // namespace config
