#pragma once

namespace kestrin {

// Client state of the companion audio host. Registered at start-up behind one
// lock; not connected, with the asynchronous-preparation capability unknown.
class KestrinCore {
 public:
  KestrinCore() = default;
};

}  // namespace kestrin
