/*
 * Registers nothing, and the cast keeps the unused parameter from raising a warning.
 */
#include "app/command_table.hpp"

namespace app {

void add_midi_commands(CommandTable& table) { (void)table; }

}  // namespace app
