#pragma once

#include <windows.h>

namespace veltvpn::platform {

// Owns a kernel handle; either empty value (null, INVALID_HANDLE_VALUE) means none.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() { Reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset() {
    if (valid()) {
      CloseHandle(h_);
    }
    h_ = nullptr;
  }

 private:
  HANDLE h_;
};

}  // namespace veltvpn::platform
