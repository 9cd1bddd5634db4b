/*
 * Joins two sources of tray host presence into one answer. A change reported by either makes the
 * joined object ask both again, and its own watcher hears only when the combined answer flips.
 */
#include "desktop/tray.hpp"

#include <utility>

namespace desktop {

namespace {

class EitherTrayHosts final : public TrayHosts {
public:
  EitherTrayHosts(std::unique_ptr<TrayHosts> first, std::unique_ptr<TrayHosts> second)
      : first_(std::move(first)), second_(std::move(second)), present_(first_->present() || second_->present()) {
    first_->watch([this](bool) { follow(); });
    second_->watch([this](bool) { follow(); });
  }

  bool present() const override { return present_; }

  void watch(std::function<void(bool)> changed) override { changed_ = std::move(changed); }

private:
  void follow() {
    const bool now = first_->present() || second_->present();
    // When one host goes while the other stays, the answer is still true and the watcher is not
    // called.
    if (now == present_) return;
    present_ = now;
    if (changed_) changed_(now);
  }

  std::unique_ptr<TrayHosts> first_;
  std::unique_ptr<TrayHosts> second_;
  bool present_;
  std::function<void(bool)> changed_;
};

}  // namespace

std::unique_ptr<TrayHosts> either_tray_hosts(std::unique_ptr<TrayHosts> first, std::unique_ptr<TrayHosts> second) {
  return std::make_unique<EitherTrayHosts>(std::move(first), std::move(second));
}

}  // namespace desktop
