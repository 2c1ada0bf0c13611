#pragma once

namespace app {

// Signal dispositions the whole process needs, set once at start-up before
// any other thread exists. A write past a file-size limit (RLIMIT_FSIZE)
// then fails with its error, which the command reports, instead of ending
// the program with SIGXFSZ. Thread-safe: no.
void prepare_process_signals();

}  // namespace app
