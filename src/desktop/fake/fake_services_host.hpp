#pragma once
// The Services host double: a test makes the calls another program would, and
// the main loop it turns runs on the fake clock: a turn handles the first timer
// due within its slice (what the test set with clock.after), else lets the slice pass.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/fake/fake_runtime.hpp"
#include "desktop/services_host.hpp"

namespace desktop::fake {

class FakePasteboard final : public ServicePasteboard {
public:
  explicit FakePasteboard(std::optional<std::string> text) : held(std::move(text)) {}
  std::optional<std::string_view> text() override;
  bool write(std::string_view text) override;
  bool caller_gone() override { return gone; }

  std::optional<std::string> held;
  bool refuses = false;
  bool gone = false;               // the caller has left the bus
  std::function<void()> on_write;  // runs as the new text arrives
  std::optional<std::string> written;
  int reads = 0;
};

class FakeServicesHost final : public ServicesHost {
public:
  explicit FakeServicesHost(FakeClock& clock) : clock_(clock) {}

  std::expected<void, std::string> offer(std::span<const std::string_view> actions,
                                         ServiceHandler handler) override;
  Turn turn(std::chrono::milliseconds slice) override;

  // What one call answered.
  struct Result {
    std::optional<std::string> written;
    std::optional<std::string> error;
  };
  // A call for `action` with `pasteboard`, as another program makes it.
  Result call(std::string_view action, FakePasteboard* pasteboard);
  Result call(std::string_view action, std::optional<std::string> text);

  std::optional<std::string> failure;  // offer answers it instead
  std::vector<std::string> offered;
  std::vector<std::chrono::milliseconds> slices;  // every turn asked for
  // From this moment on every turn reports the loop stopped.
  std::optional<FakeClock::TimePoint> stops_at;

private:
  FakeClock& clock_;
  ServiceHandler handler_;
};

}  // namespace desktop::fake
