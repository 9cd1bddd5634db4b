/*
 * Has the core page rewrite another program's selected text while the main thread waits for the
 * answer. A call is checked, gets an entry in the shared call table, sends its request and keeps
 * the main loop turning until the entry holds an answer or the wait ends otherwise. The answer is
 * stored by id from outside that wait, so the entry must exist before the request goes out. Guard
 * objects end quiet mode and remove the entry. Calls can nest, since a turn of the loop may start
 * another.
 */
#include "platform/services/services.hpp"

#include <algorithm>
#include <utility>

#include "diag/log.hpp"
#include "platform/selection.hpp"

namespace platform::services {

namespace {

using std::chrono::milliseconds;

void log(const std::string& line) { diag::log("native", line); }

// What a blank text may hold: white space of every script, and the characters
// that show nothing (zero-width space and joiners, word joiner, byte-order
// mark, Mongolian vowel separator). The pages hold the same list, so a text is
// blank or not whichever road it takes.
constexpr std::pair<char32_t, char32_t> kBlankRanges[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200D}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
    {0x2060, 0x2060}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF},
};

bool white_space(char32_t c) {
  return std::ranges::any_of(kBlankRanges,
                             [c](const auto& range) { return c >= range.first && c <= range.second; });
}

// A selection of no-break spaces or zero-width spaces is as empty as one of blanks.
bool blank(std::string_view text) {
  // Decodes UTF-8 by hand up to the first visible character. The lead byte gives the length, and
  // 0x7F >> length masks its payload bits: E2 80 8B has length 3 and builds up 0x2, 0x80, 0x200B,
  // which lies in 0x2000 to 0x200D and is blank. A sequence cut off at the end counts as not
  // blank; empty text is blank.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + length > text.size()) return false;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!white_space(c)) return false;
    i += length;
  }
  return true;
}

std::string chars(std::string_view text) { return std::to_string(scalar_count(text)); }

// Counts no further than it must: a unit takes at least one byte, and a
// character beyond the Basic Multilingual Plane (a four-byte lead) takes two.
bool longer_than(std::string_view text, std::size_t max_units) {
  if (text.size() <= max_units) return false;
  std::size_t units = 0;
  // Continuation bytes add nothing: with a limit of 8,000, three-byte characters filling 8,001
  // bytes make 2,667 units and pass, while 4,001 four-byte characters make 8,002 and do not.
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    if (units > max_units) return true;
  }
  return false;
}

}  // namespace

nlohmann::ordered_json to_json(const ServiceRequest& request) {
  nlohmann::ordered_json out;
  out["id"] = request.id;
  out["action"] = request.action;
  out["text"] = request.text;
  return out;
}

OpenCall::~OpenCall() {
  table_.calls.write([&](auto& calls) { calls.erase(id_); });
}

std::optional<ServiceAnswer> OpenCall::answer() const {
  auto found = table_.calls.read([&](const auto& calls) -> std::optional<ServiceAnswer> {
    auto it = calls.find(id_);
    if (it == calls.end()) return std::nullopt;
    return it->second.answer;
  });
  // The outer optional is empty when the table could not be read, the inner one when there is no
  // entry or no answer yet. A waiting call treats them alike and keeps waiting.
  return found ? *found : std::nullopt;
}

Quiet::~Quiet() {
  // The flag goes down before the callback runs, so a callback that reads the state finds quiet
  // mode already over.
  state_.quiet.store(false, std::memory_order_relaxed);
  if (callback_) callback_(false);
  log("service: the button and the menus may come back");
}

void set_error(std::optional<std::string>* error, std::string_view text) {
  if (!error) {
    log("service: no error out-parameter to write to");
    return;
  }
  *error = std::string(text);
}

ServiceProvider::WaitEnd ServiceProvider::turn_until(std::chrono::steady_clock::time_point deadline,
                                                     const std::function<bool()>& ready) {
  while (!ready()) {
    const auto now = ivars_.clock.steady_now();
    if (now >= deadline) return WaitEnd::BudgetSpent;
    // Short slices bring the condition up for another check even when the loop is idle: with 120
    // ms left, full turns last 50, 50 and 20 ms. Rounding up makes a remainder of 0.3 ms a turn of
    // 1 ms; rounding down would ask for zero and spin until the deadline.
    const auto slice = std::min(kTurnSliceMs, std::chrono::ceil<milliseconds>(deadline - now));
    const desktop::Turn turn = ivars_.host.turn(slice);
    if (turn == desktop::Turn::Finished || turn == desktop::Turn::Stopped) return WaitEnd::LoopStopped;
  }
  return WaitEnd::Ready;
}

void ServiceProvider::perform(std::string_view action, desktop::ServicePasteboard* pasteboard,
                              std::optional<std::string>* error) {
  const std::string act(action);
  if (!pasteboard) {
    log("service " + act + ": the desktop sent no pasteboard");
    return set_error(error, kNoText);
  }
  if (ivars_.menu_open && ivars_.menu_open()) {
    log("service " + act + ": a Ortavo menu is open, answering at once");
    return set_error(error, kMenuOpen);
  }
  const std::string_view text = pasteboard->text().value_or(std::string_view());
  if (blank(text)) {
    log("service " + act + ": the pasteboard carries no text");
    return set_error(error, kNoText);
  }
  if (longer_than(text, kMaxTextUnits)) {
    log("service " + act + ": the text is longer than " + std::to_string(kMaxTextUnits) + " characters");
    return set_error(error, kTooLong);
  }

  CallTable& table = ivars_.shared.table;
  std::string id;
  std::size_t open_before = 0;
  bool full = false;
  // The room check and the new entry share one write, so two calls cannot both take the last
  // place. A refused call uses up no number, and open_before leaves this call out, so it runs from
  // 0 to 3.
  const bool locked = table.calls.write([&](auto& calls) {
    if (calls.size() >= kMaxOpenCalls) {
      full = true;
      return;
    }
    open_before = calls.size();
    id = "service-" + std::to_string(table.next_number.fetch_add(1, std::memory_order_relaxed));
    calls.emplace(id, Pending{});
  });
  if (!locked) {
    log("service: the pending table is poisoned, refusing the call");
    return set_error(error, kBusy);
  }
  if (full) {
    log("service: " + std::to_string(kMaxOpenCalls) + " calls are already open, refusing this one");
    return set_error(error, kBusy);
  }

  std::optional<OpenCall> call;
  call.emplace(table, id, open_before);
  const auto started = ivars_.clock.steady_now();
  const bool nested = open_before > 0;

  std::optional<Quiet> quiet;
  // A nested call runs inside the outer call's turn and returns first. If it held a guard of its
  // own, its end would bring the button and the menus back while the outer call still waits.
  if (!nested) {
    ivars_.state->quiet.store(true, std::memory_order_relaxed);
    log("service: no button and no menu while this call waits");
    if (ivars_.hide_button) {
      if (auto hidden = ivars_.hide_button(); !hidden)
        log("service: the floating button stayed up (" + hidden.error() + ")");
    }
    if (ivars_.quiet_callback) ivars_.quiet_callback(true);
    quiet.emplace(*ivars_.state, ivars_.quiet_callback);
  }

  log("service " + id + " " + act + ": " + chars(text) + " characters");

  // One deadline, counted from the start of the call, covers both waits below: if the page takes
  // 10 s to come up, 15 s remain for the answer. A nested call gets only 500 ms because the outer
  // one cannot go on until it returns.
  const milliseconds budget = nested ? kNestedBudgetMs : kBudgetMs;
  const auto deadline = started + budget;

  // Quiet mode ends before the entry goes, on every way out.
  auto close = [&] {
    // A call that finds the table empty counts as not nested and raises quiet mode itself, so the
    // old guard must be gone by then.
    quiet.reset();
    call.reset();
  };

  const std::atomic<bool>& listening = ivars_.shared.core_listening;
  if (!listening.load(std::memory_order_acquire)) {
    log("service " + id + ": waiting for the core window to come up");
    const auto end = turn_until(deadline, [&] { return listening.load(std::memory_order_acquire); });
    if (end != WaitEnd::Ready) {
      log("service " + id + ": the core window never came up");
      close();
      return set_error(error, kNotReady);
    }
  }

  if (!ivars_.request_sender || !ivars_.request_sender(id, act, text)) {
    log("service " + id + ": the request could not be sent");
    close();
    return set_error(error, kNotReady);
  }

  std::optional<ServiceAnswer> answer;
  bool gone = false;
  // The caller is checked first, so once it has gone a stored answer is not picked up. turn_until
  // reports Ready in both cases, and gone tells them apart.
  const auto end = turn_until(
      deadline, [&] { return (gone = pasteboard->caller_gone()) || (answer = call->answer()).has_value(); });
  if (gone) {
    // The answer would reach nobody: the page shows it on its toast instead.
    log("service " + id + ": the caller has gone, nothing will be written back");
    close();
    return set_error(error, kNotWritten);
  }
  if (end == WaitEnd::BudgetSpent) {
    log("service " + id + ": nothing answered within " + std::to_string(budget.count()) + " ms");
    close();
    return set_error(error, kTooSlow);
  }
  if (end == WaitEnd::LoopStopped) {
    log("service " + id + ": the run loop stopped, nothing can answer");
    close();
    return set_error(error, kTooSlow);
  }
  close();

  // Here the wait ended with an answer set. Text wins over an error when both are present, and an
  // answer with neither gives kNoAnswer.
  if (!answer->text) return set_error(error, answer->error ? std::string_view(*answer->error) : kNoAnswer);
  if (!pasteboard->write(*answer->text)) {
    log("service " + act + ": the pasteboard refused the result");
    return set_error(error, kNotWritten);
  }
  log("service " + act + ": wrote " + chars(*answer->text) + " characters back");
}

bool deliver(CallTable& table, std::string_view id, std::optional<std::string> text,
             std::optional<std::string> error) {
  enum class Outcome { Stored, Missing, Twice } outcome = Outcome::Stored;
  const bool locked = table.calls.write([&](auto& calls) {
    // Looks the id up without building a string, which the map's std::less<> allows. The texts are
    // moved only when they are stored.
    auto it = calls.find(id);
    if (it == calls.end()) {
      outcome = Outcome::Missing;
      return;
    }
    if (it->second.answer) {
      outcome = Outcome::Twice;
      return;
    }
    it->second.answer = ServiceAnswer{std::move(text), std::move(error)};
  });
  const std::string name = diag::cut(id);
  if (!locked) {
    log("service: the pending table is poisoned, dropping the answer");
    return false;
  }
  switch (outcome) {
    case Outcome::Missing: log("service " + name + ": nothing is waiting for this any more"); return false;
    case Outcome::Twice: log("service " + name + ": answered twice, keeping the first"); return false;
    case Outcome::Stored: return true;
  }
  return false;
}

void register_provider(ServiceIvars ivars) {
  // Tested before the flag is touched, so a call from another thread does not use up the one
  // registration.
  if (!ivars.main.is_current()) {
    log("service: the provider may only be registered on the main thread");
    return;
  }
  if (ivars.shared.registered.exchange(true, std::memory_order_relaxed)) return;
  desktop::ServicesHost& host = ivars.host;
  // The handler below shares ownership, so the provider lives at least as long as that handler.
  auto provider = std::make_shared<ServiceProvider>(std::move(ivars));
  std::array<std::string_view, kServices.size()> actions{};
  std::string listed;
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    const ServiceEntry& e = kServices[i];
    actions[i] = e.action;
    if (i) listed += ", ";
    listed +=
        std::string(e.title) + " (" + std::string(e.selector_base) + " \u2192 " + std::string(e.action) + ")";
  }
  auto offered = host.offer(
      actions, [provider](std::string_view action, desktop::ServicePasteboard* pasteboard,
                          std::optional<std::string>* error) { provider->perform(action, pasteboard, error); });
  if (!offered) {
    log("service: the services could not be offered (" + offered.error() + ")");
    return;
  }
  log("service: registered " + listed);
}

}  // namespace platform::services
