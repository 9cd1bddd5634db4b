#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>

#include "desktop/dbus/atspi/atspi_session.hpp"
#include "desktop/dbus/atspi/atspi_text.hpp"

// Finding the focused field: the kept focus, the Collection's search, and a
// bounded walk of the tree for toolkits without one.

namespace desktop::atspi {

// The field that last had the focus in this application, by its events or
// a walk, while it keeps it: a walk costs a round trip per node. When that
// field is `along`'s object, its questions go with the one for its state.
std::expected<std::optional<Ref>, Failure> AtspiAccessibility::Session::kept_focus(const std::string& app,
                                                                                   AlongWith* along) {
  const auto state_of = [&](const Ref& ref) {
    if (!along || along->answers || !(along->ref == ref)) return states_of(ref);
    std::vector<Question> questions = along->questions();
    questions.insert(questions.begin(), Question{kAccessible, "GetState", nullptr, "(au)"});
    auto answers = call_all(ref, questions);
    auto states = states_from(answers.front());
    answers.erase(answers.begin());
    along->answers = std::move(answers);
    return states;
  };
  auto kept = focus_->still_focused(
      app,
      [&](const std::string& path) -> std::optional<bool> {
        auto states = state_of(Ref{app, path});
        if (!states && states.error() == Failure::TimedOut) return std::nullopt;
        // GTK 4 marks nothing below its windows as showing.
        return states && states->has(kFocused) && (states->has(kShowing) || states->has(kVisible));
      },
      [&](const std::string& path) {
        return has_interface(Ref{app, path}, kText);
      });
  if (!kept) return std::unexpected(Failure::TimedOut);
  if (!*kept) return std::nullopt;
  return Ref{app, std::move(**kept)};
}

namespace {

GVariant* bit_set(const std::vector<unsigned>& bits, int words) {
  std::vector<std::int32_t> out(static_cast<std::size_t>(words), 0);
  for (unsigned bit : bits)
    if (bit / 32 < static_cast<unsigned>(words))
      out[bit / 32] = static_cast<std::int32_t>(static_cast<std::uint32_t>(out[bit / 32]) | (1u << (bit % 32)));
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  for (std::int32_t word : out) g_variant_builder_add(&builder, "i", word);
  return g_variant_builder_end(&builder);
}

}  // namespace

std::expected<std::optional<std::vector<Ref>>, std::string> AtspiAccessibility::Session::matches(
    const Ref& root, std::vector<unsigned> states, std::vector<unsigned> roles,
    std::vector<const char*> interfaces, int count) {
  if (without_collection_.contains(root.bus)) return std::nullopt;
  // The match rule: states (all of them), no attributes, roles (any of
  // them), interfaces (all of them), not inverted.
  interfaces.push_back(nullptr);
  GVariant* rule =
      g_variant_new("(@aii@a{ss}i@aii@asib)", bit_set(states, 2), kMatchAll,
                    g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0), kMatchAll, bit_set(roles, 4),
                    kMatchAny, g_variant_new_strv(interfaces.data(), -1), kMatchAll, FALSE);
  auto reply = call(root, kCollection, "GetMatches",
                    g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, kSortCanonical, count, TRUE), "(a(so))");
  if (reply) {
    VariantPtr array(g_variant_get_child_value(reply->get(), 0));
    return refs_from(array.get());
  }
  if (reply.error() == Failure::TimedOut) return std::unexpected(kNoAnswer);
  // An application's own root refuses only when its toolkit has no Collection
  // (GTK 4): not asked again, which spares a busy application a round trip.
  if (is_app_root(root)) {
    if (without_collection_.size() >= kMaxKnownWindows) without_collection_.clear();
    without_collection_.insert(root.bus);
  }
  return std::nullopt;
}

std::expected<std::vector<Ref>, std::string> AtspiAccessibility::Session::walk(const Ref& root,
                                                                               const std::vector<unsigned>& states,
                                                                               const std::vector<unsigned>& roles,
                                                                               int count, const Enough& enough,
                                                                               bool* whole) {
  // Breadth first, until the node or time budget runs out.
  if (whole) *whole = false;
  auto top = children_of(root);
  if (!top) return std::unexpected(kNoAnswer);
  const auto deadline = std::chrono::steady_clock::now() + kWalkBudget;
  std::deque<Ref> queue(top->begin(), top->end());
  // Of an application, only the windows it says are active, when it says so.
  if (is_app_root(root)) {
    std::deque<Ref> active;
    std::copy_if(top->begin(), top->end(), std::back_inserter(active),
                 [&](const Ref& w) { return has_state(w, kActive); });
    if (!active.empty()) queue = std::move(active);
  }
  const int windows = is_app_root(root) ? static_cast<int>(queue.size()) : 0;
  bool showing_told = false;
  bool skipped = false;
  std::vector<Ref> found;
  for (int visited = 0; !queue.empty() && visited < kWalkMaxNodes; ++visited) {
    if (std::chrono::steady_clock::now() > deadline) break;
    Ref node = std::move(queue.front());
    queue.pop_front();
    auto node_states = states_of(node);
    if (!node_states) {
      skipped = true;
      continue;
    }
    const bool window = visited < windows;
    if (!window && node_states->has(kShowing)) showing_told = true;
    const bool states_fit =
        std::all_of(states.begin(), states.end(), [&](unsigned state) { return node_states->has(state); });
    if (states_fit &&
        (roles.empty() || std::find(roles.begin(), roles.end(), role_of(node).value_or(0)) != roles.end())) {
      found.push_back(node);
      if (static_cast<int>(found.size()) >= count || (enough && enough(node, *node_states))) return found;
    }
    // Hidden pages and closed menus hold no focus worth finding. GTK 4 marks
    // only its windows as showing: below a window the state counts once some
    // node there has it.
    const bool shown = node_states->has(kShowing) || (!window && !showing_told);
    if (node_states->has(kManagesDescendants) || !shown) continue;
    if (auto children = children_of(node))
      for (auto& child : *children) queue.push_back(std::move(child));
    else
      skipped = true;
  }
  if (whole) *whole = queue.empty() && !skipped;
  return found;
}

// The window that holds `field`: its ancestor just below the application.
std::optional<Ref> AtspiAccessibility::Session::window_of(const Ref& field) {
  const std::string key = field.bus + field.path;
  if (auto known = windows_.find(key); known != windows_.end()) return known->second;
  Ref current = field;
  for (int depth = 0; depth < kMaxDepth && !is_app_root(current); ++depth) {
    auto parent = parent_of(current);
    // LibreOffice's frames name no parent: a window is where the climb ends.
    if (!parent && depth > 0) {
      const auto role = role_of(current);
      if (role == kFrame || role == kWindow || role == kDialog) parent = Ref{current.bus, kRootPath};
    }
    if (!parent) break;
    if (is_app_root(*parent) || is_desktop(*parent)) {
      if (windows_.size() >= kMaxKnownWindows) windows_.clear();
      windows_.emplace(key, current);
      return current;
    }
    current = std::move(*parent);
  }
  return std::nullopt;
}

std::expected<FocusedNodes, std::string> AtspiAccessibility::focused_nodes(std::int32_t pid, FocusQuery query) {
  const auto find = [s = session_.get(), pid,
                     query](Session::AlongWith* along) -> std::expected<FocusedNodes, std::string> {
    auto apps = s->apps_of(pid);
    if (!apps) return std::unexpected(apps.error());
    if (apps->empty()) return std::unexpected(kNoTree);
    FocusedNodes focus;
    const auto with_window = [&](const Ref& window) {
      std::string title = query.window_title ? s->name_of(window).value_or("") : std::string();
      focus.window = FocusedWindow{wrap(window), std::move(title)};
    };
    for (auto& app : *apps) {
      std::vector<Ref> found;
      std::map<std::string, bool> texts;  // by path, for nodes the walk asked
      // The field that last had the focus answers in one call while it keeps
      // it; a Collection makes the application search its whole tree. A
      // Collection answers the first focused node with text at once, the
      // first focused one without it. Each stops at its first match: asking
      // for more would walk every node of a long list.
      if (query.every_text_node) {
        auto with_text = s->matches(app, {kFocused}, {}, {"text"}, kMaxFocusedTexts);
        if (!with_text) return std::unexpected(with_text.error());
        if (*with_text && !(*with_text)->empty()) {
          if (auto window = s->window_of((*with_text)->front())) with_window(*window);
          for (auto& node : **with_text) focus.nodes.push_back(FocusedNode{wrap(std::move(node)), true});
          return focus;
        }
      }
      auto kept = s->kept_focus(app.bus, along);
      if (!kept) return std::unexpected(kNoAnswer);
      if (*kept) {
        found.push_back(std::move(**kept));
      } else if (auto with_text = s->matches(app, {kFocused}, {}, {"text"}, 1); !with_text) {
        return std::unexpected(with_text.error());
      } else if (*with_text && (*with_text)->empty()) {
        auto any = s->matches(app, {kFocused}, {}, {}, 1);
        if (!any) return std::unexpected(any.error());
        if (*any) found = std::move(**any);
      } else if (*with_text) {
        found = std::move(**with_text);
        s->keep_focus(app.bus, found.front());
      } else {
        // Toolkits mark more than the field as focused, Qt a dozen at times
        // (status-bar buttons, fillers, page tabs) before the editor: the
        // walk ends at the first focused node one can type into, bounded by
        // time rather than by a count.
        bool typed = false;
        const auto typed_into = [&](const Ref& node, const States& states) {
          if (!states.has(kEditable)) return false;
          typed = s->has_interface(node, kText).value_or(false);
          texts.emplace(node.path, typed);
          return typed;
        };
        bool whole = false;
        auto nodes = s->walk(app, {kFocused}, {}, kWalkMaxNodes, typed_into, &whole);
        if (!nodes) return std::unexpected(nodes.error());
        found = std::move(*nodes);
        const auto text_of = [&](const Ref& node) {
          auto [known, unasked] = texts.try_emplace(node.path, false);
          if (unasked) known->second = s->has_interface(node, kText).value_or(false);
          return known->second;
        };
        // Without one, `field_among`'s choice: the last with text, asked from the end.
        const auto chosen = typed ? found.rbegin() : std::find_if(found.rbegin(), found.rend(), text_of);
        // A walk cut short may not have come to the field typed into yet.
        if (chosen != found.rend() && (typed || whole)) s->keep_focus(app.bus, *chosen);
      }
      if (found.empty()) continue;
      if (auto window = s->window_of(found.front())) with_window(*window);
      for (auto& node : found) {
        std::optional<bool> text;
        if (auto known = texts.find(node.path); known != texts.end() && found.size() > 1) text = known->second;
        focus.nodes.push_back(FocusedNode{wrap(std::move(node)), text});
      }
      return focus;
    }
    // Nothing focused: the active window alone.
    for (auto& app : *apps) {
      auto windows = s->children_of(app);
      if (!windows) {
        if (windows.error() == Failure::TimedOut) return std::unexpected(kNoAnswer);
        continue;
      }
      for (auto& window : *windows)
        if (s->has_state(window, kActive)) {
          with_window(window);
          return focus;
        }
    }
    return focus;
  };
  // The selection asked for rides along with the kept field's state when it
  // is that field's, so that the look costs no round trip more.
  const auto look = [s = session_.get(), query, find]() -> std::expected<FocusedNodes, std::string> {
    const Ref* wanted = query.selection ? ref_of(query.selection->element) : nullptr;
    const std::optional<TextRange> expected = query.selection ? query.selection->expected : std::nullopt;
    std::optional<Session::AlongWith> along;
    if (wanted) along = Session::AlongWith{*wanted, [expected] { return selection_questions(expected); }};
    auto focus = find(along ? &*along : nullptr);
    if (focus && wanted) {
      auto answers =
          along->answers ? std::move(*along->answers) : s->call_all(*wanted, selection_questions(expected));
      focus->selection = selection_from(*s, *wanted, answers, expected);
    }
    return focus;
  };
  auto answer = session_->run(look);
  if (answer && *answer && (*answer)->nodes.empty() &&
      session_->run([s = session_.get(), pid] { return s->wake(pid); }).value_or(false))
    answer = look_woken(pid, [&] { return session_->run(look); });
  if (!answer) return std::unexpected(kNoThread);
  return std::move(*answer);
}

}  // namespace desktop::atspi
