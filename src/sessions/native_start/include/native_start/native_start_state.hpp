#pragma once

namespace native_start {

// Coordinated group starts in progress: none at start-up.
class NativeStartState {
 public:
  NativeStartState() = default;
};

}  // namespace native_start
