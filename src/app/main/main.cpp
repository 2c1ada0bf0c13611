/*
 * Reads the command line into the run options, then enters app::run.
 */
#include <cstring>

#include "run.hpp"

int main(int argc, char** argv) {
  app::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
  }
  return app::run(options);
}
