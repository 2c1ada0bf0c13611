/*
 * Ignores SIGXFSZ, so a write past the file size limit fails with an error instead of ending the
 * process.
 */
#include "app/process.hpp"

#include <csignal>

namespace app {

void prepare_process_signals() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace app
