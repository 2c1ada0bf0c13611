#pragma once

namespace native_group {

// Native group binding state: no bindings, nothing pending, no group worker.
class NativeGroupState {
 public:
  NativeGroupState() = default;
};

}  // namespace native_group
