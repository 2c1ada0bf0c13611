/*
 * Leaves the table unchanged; the cast marks the parameter as deliberately unused.
 */
#include "app/command_table.hpp"

namespace app {

void add_kestrin_commands(CommandTable& table) { (void)table; }

}  // namespace app
