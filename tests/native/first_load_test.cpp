#include "shell/first_load.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a window's life asks for, in order, and whether each step loads the page.
struct Case {
  bool on_first_show;
  std::string steps;  // c = creation, s = show
  std::vector<bool> loads;
};

TEST(FirstLoad, LoadsThePageOnceAtCreationOrAtTheFirstShow) {
  const Case cases[] = {
      {false, "csss", {true, false, false, false}},
      {true, "c", {false}},
      {true, "csss", {false, true, false, false}},
  };
  for (const auto& c : cases) {
    shell::FirstLoad rule(c.on_first_show);
    std::vector<bool> loads;
    for (char step : c.steps) loads.push_back(step == 'c' ? rule.at_creation() : rule.at_show());
    EXPECT_EQ(loads, c.loads) << c.steps << (c.on_first_show ? " on first show" : " at creation");
    EXPECT_EQ(rule.requested(), c.on_first_show ? c.steps.size() > 1 : true);
  }
}

}  // namespace
