#pragma once
// The bundle-id patterns of the applications where the program stays quiet,
// prepared once per pushed list so that each check costs the same however
// long the list is. Copies share one immutable prepared list: cloning the
// desktop configuration for every command copies a pointer, not the list.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace config {

class Exclusions {
public:
  // Nothing excluded.
  Exclusions() = default;
  // The rule: a pattern ending in "*" matches every bundle id that begins
  // with the rest ("*" alone matches any id); any other pattern matches only
  // the identical id, byte for byte; the empty pattern matches nothing.
  Exclusions(std::vector<std::string> patterns);
  Exclusions(std::initializer_list<std::string> patterns);

  bool matches(std::string_view bundle_id) const;

  // As pushed, in order, repeats included.
  const std::vector<std::string>& patterns() const;
  std::size_t size() const { return patterns().size(); }
  bool empty() const { return patterns().empty(); }

  bool operator==(const Exclusions& other) const { return patterns() == other.patterns(); }

  // Whether the two share one prepared list.
  bool shares_with(const Exclusions& other) const { return prepared_ == other.prepared_; }

private:
  struct Prepared;
  std::shared_ptr<const Prepared> prepared_;
};

}  // namespace config
