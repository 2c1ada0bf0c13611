#pragma once

namespace app {

struct RunOptions {
  // Lets WebKitWebDriver drive the window and adds the automation test hooks.
  bool automation = false;
};

// Assembles the application and runs its event loop on the calling (main)
// thread; answers the process exit status.
int run(const RunOptions& options);

}  // namespace app
