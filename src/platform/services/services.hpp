#pragma once
// The Services provider: another program hands over a selected text for one
// action, the core page rewrites it, and the new text goes back in its place.
// A call waits for the page with the main loop turning, so commands (the page's
// answer among them) and a second call go on meanwhile. While a call that is
// not nested waits, the button and the menus stay away (quiet mode).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/guarded.hpp"
#include "config/desktop_state.hpp"
#include "desktop/clock.hpp"
#include "desktop/executor.hpp"
#include "desktop/services_host.hpp"

namespace platform::services {

struct ServiceEntry {
  std::string_view selector_base;
  std::string_view action;
  std::string_view title;
};

inline constexpr std::array<ServiceEntry, 5> kServices{{
    {"ortavoFix", "fix", "Ortavo: Fix grammar"},
    {"ortavoProfessional", "professional", "Ortavo: Make professional"},
    {"ortavoFriendly", "friendly", "Ortavo: Make friendly"},
    {"ortavoConcise", "concise", "Ortavo: Make concise"},
    {"ortavoTranslate", "translate", "Ortavo: Translate"},
}};

inline constexpr std::string_view kServiceEvent = "ortavo://service";
inline constexpr std::size_t kMaxOpenCalls = 4;
inline constexpr std::chrono::milliseconds kBudgetMs{25'000};
inline constexpr std::chrono::milliseconds kNestedBudgetMs{500};
inline constexpr std::chrono::milliseconds kTurnSliceMs{50};
// The rewriting engine takes no longer text, counted in UTF-16 code units as
// the pages count it; a longer one is refused before it goes anywhere.
inline constexpr std::size_t kMaxTextUnits = 8'000;

inline constexpr std::string_view kNoText = "Ortavo could not read the selected text.";
inline constexpr std::string_view kMenuOpen = "Close the Ortavo menu and try again.";
inline constexpr std::string_view kBusy = "Ortavo is still working on the previous text.";
inline constexpr std::string_view kNotReady = "Ortavo is not ready yet. Try again in a moment.";
inline constexpr std::string_view kTooSlow = "Ortavo took too long to answer. Try again.";
inline constexpr std::string_view kNotWritten = "Ortavo could not put the new text in place.";
inline constexpr std::string_view kNoAnswer = "Ortavo could not rewrite the text.";
inline constexpr std::string_view kTooLong = "Selection is too long (max 8,000 characters).";

// The payload of "ortavo://service".
struct ServiceRequest {
  std::string id;
  std::string action;
  std::string text;
};
nlohmann::ordered_json to_json(const ServiceRequest& request);

// The page's answer.
struct ServiceAnswer {
  std::optional<std::string> text;
  std::optional<std::string> error;
  bool operator==(const ServiceAnswer&) const = default;
};

// One open call's answer slot, empty until the first answer.
struct Pending {
  std::optional<ServiceAnswer> answer;
};

// The open calls and the call counter.
struct CallTable {
  ortavo::Guarded<std::map<std::string, Pending, std::less<>>> calls;
  std::atomic<std::uint64_t> next_number{1};
};

// What the provider shares with the core page's commands and the shell's page
// and window events. The program keeps one in the app's state; a test makes
// its own, so that its ids start at service-1.
struct ProviderState {
  CallTable table;
  // Whether the core page has said it is ready for requests. Set when the page
  // announces itself, cleared when it starts loading or its window goes.
  std::atomic<bool> core_listening{false};
  // Set by the first registration on the main thread.
  std::atomic<bool> registered{false};
};

// Emits the request to the core window; false when it could not.
using RequestSender = std::function<bool(std::string_view id, std::string_view action, std::string_view text)>;
using QuietCallback = std::function<void(bool quiet)>;

// What the provider reaches. The program's: see register_provider.
struct ServiceIvars {
  RequestSender request_sender;
  std::shared_ptr<config::DesktopState> state;
  QuietCallback quiet_callback;
  // button::hide for the program's button.
  std::function<std::expected<void, std::string>()> hide_button;
  // Whether the action menu is open.
  std::function<bool()> menu_open;
  desktop::Executor& main;
  desktop::Clock& clock;
  desktop::ServicesHost& host;
  ProviderState& shared;
};

// Guards one open call: dropping it removes the entry.
class OpenCall {
public:
  OpenCall(CallTable& table, std::string id, std::size_t open_before)
      : table_(table), id_(std::move(id)), open_before_(open_before) {}
  OpenCall(const OpenCall&) = delete;
  OpenCall& operator=(const OpenCall&) = delete;
  ~OpenCall();

  const std::string& id() const { return id_; }
  std::size_t open_before() const { return open_before_; }
  // A copy of the stored answer; none while there is none, the entry is gone
  // or the table is poisoned.
  std::optional<ServiceAnswer> answer() const;

private:
  CallTable& table_;
  std::string id_;
  std::size_t open_before_;
};

// Holds quiet mode: dropping it lets the button and the menus come back.
class Quiet {
public:
  Quiet(config::DesktopState& state, const QuietCallback& callback) : state_(state), callback_(callback) {}
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;
  ~Quiet();

private:
  config::DesktopState& state_;
  const QuietCallback& callback_;
};

class ServiceProvider {
public:
  explicit ServiceProvider(ServiceIvars ivars) : ivars_(std::move(ivars)) {}
  // Main thread. Answers through the pasteboard, or with an error text.
  void perform(std::string_view action, desktop::ServicePasteboard* pasteboard, std::optional<std::string>* error);

private:
  enum class WaitEnd { Ready, BudgetSpent, LoopStopped };
  WaitEnd turn_until(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready);
  ServiceIvars ivars_;
};

// Writes `text` for the caller; without a place for it, a line says so.
void set_error(std::optional<std::string>* error, std::string_view text);

// Stores the page's answer for a waiting call; false when nothing waits for
// `id` or it was answered already.
bool deliver(CallTable& table, std::string_view id, std::optional<std::string> text,
             std::optional<std::string> error);

// Offers the five services through the host, once per shared state (the
// program has one), on the main thread.
void register_provider(ServiceIvars ivars);

}  // namespace platform::services
