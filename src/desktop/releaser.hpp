#pragma once
// A deleter for std::unique_ptr that hands a pointer to the C library's own
// release function, and skips null.

namespace desktop {

template <auto Release>
struct Releaser {
  template <typename T>
  void operator()(T* p) const noexcept {
    if (p) Release(p);
  }
};

}  // namespace desktop
