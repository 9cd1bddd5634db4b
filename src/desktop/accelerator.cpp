/*
 * Splits shortcut text into modifier flags and a key name, using one word table for both
 * vocabularies. Toolkit text that starts with an angle bracket is read one bracketed word at a
 * time, and whatever remains is the key. Other text is cut at the plus signs: the last piece is
 * the key and those before it must be modifiers. Modifier words match in any letter case, while
 * the key is returned as written and is not checked against a list of known keys.
 */
#include "desktop/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace desktop {

namespace {

enum Bit : unsigned { kNone = 0, kShift = 1, kControl = 2, kAlt = 4, kSuper = 8 };

// One spelling with its meaning in each vocabulary; kNone marks a word that the vocabulary does
// not know. "meta" is Super in settings but Alt for toolkits, and "win" exists only in settings.
struct Word {
  std::string_view name;
  unsigned settings;
  unsigned toolkit;
};

constexpr std::array<Word, 18> kWords = {{
    {"commandorcontrol", kControl, kNone},
    {"cmdorctrl", kControl, kNone},
    {"control", kControl, kControl},
    {"ctrl", kControl, kControl},
    {"ctl", kNone, kControl},
    {"primary", kNone, kControl},
    {"shift", kShift, kShift},
    {"shft", kNone, kShift},
    {"alt", kAlt, kAlt},
    {"option", kAlt, kAlt},
    {"mod1", kNone, kAlt},
    {"meta", kSuper, kAlt},
    {"super", kSuper, kSuper},
    {"command", kSuper, kSuper},
    {"cmd", kSuper, kSuper},
    {"win", kSuper, kNone},
    {"mod4", kNone, kSuper},
    {"hyper", kNone, kSuper},
}};

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, which a plain char can
           // hold for non-ASCII bytes, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

unsigned modifier_of(std::string_view name, AcceleratorWords words) {
  for (const Word& w : kWords)
    if (iequal(w.name, name)) return words == AcceleratorWords::Settings ? w.settings : w.toolkit;
  return kNone;
}

// Flags are only ever switched on, so a repeated modifier changes nothing.
void add(Modifiers& mods, unsigned bit) {
  mods.shift = mods.shift || (bit & kShift);
  mods.control = mods.control || (bit & kControl);
  mods.alt = mods.alt || (bit & kAlt);
  mods.super = mods.super || (bit & kSuper);
}

}  // namespace

std::expected<AcceleratorText, std::string> split_accelerator(std::string_view text, AcceleratorWords words) {
  const std::string whole(text);
  AcceleratorText out;
  if (words == AcceleratorWords::Toolkit && text.starts_with('<')) {
    while (text.starts_with('<')) {
      const auto close = text.find('>');
      // A missing ">" counts as an unknown modifier, so the function returns before close + 1
      // could wrap around below.
      const unsigned bit = close == std::string_view::npos ? kNone : modifier_of(text.substr(1, close - 1), words);
      if (!bit) return std::unexpected("the shortcut " + whole + " has an unknown modifier");
      add(out.modifiers, bit);
      text.remove_prefix(close + 1);
    }
    if (text.empty()) return std::unexpected("the shortcut " + whole + " has no key");
    out.key = std::string(text);
    return out;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The "<=" allows one more pass when the text ends in a separator: "Ctrl+" yields "Ctrl" and an
  // empty piece, which is refused below. Empty text fails the same way.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // A "+" right after a separator is the key itself ("Control++").
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    parts.push_back(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    if (part.empty()) return std::unexpected("the shortcut " + whole + " has an empty part");
    const unsigned bit = modifier_of(part, words);
    if (i + 1 < parts.size()) {
      if (!bit) return std::unexpected("the shortcut " + whole + " has an unknown modifier " + std::string(part));
      add(out.modifiers, bit);
    } else {
      // A modifier word in last place, as in "Ctrl+Shift", means that no key was given.
      if (bit) return std::unexpected("the shortcut " + whole + " has no key");
      out.key = std::string(part);
    }
  }
  return out;
}

}  // namespace desktop
