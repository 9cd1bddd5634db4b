#pragma once
// One running Ortavo per user. On the session bus GApplication's uniqueness
// does it; without a session bus GApplication lets every launch be first, so a
// socket in the user's runtime folder takes over.

#include <expected>
#include <functional>
#include <memory>
#include <string>

typedef struct _GApplication GApplication;

namespace shell {

class SingleInstance {
public:
  // The guard when this launch is the first (on_second_launch then runs on the
  // GTK thread for every later launch); null when another instance was found
  // and told; or an error.
  static std::expected<std::unique_ptr<SingleInstance>, std::string> claim(GApplication* app,
                                                                           const std::string& identifier,
                                                                           std::function<void()> on_second_launch);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned source_id_ = 0;
  std::string socket_path_;
  std::function<void()> on_second_launch_;
};

}  // namespace shell
