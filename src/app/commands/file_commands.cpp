/*
 * Adds no commands; the cast only silences the unused-parameter warning.
 */
#include "app/command_table.hpp"

namespace app {

void add_file_commands(CommandTable& table) { (void)table; }

}  // namespace app
