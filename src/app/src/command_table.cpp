/*
 * Collects the handlers of all nine command groups in one table, which run() then moves to the
 * heap for dispatch.
 */
#include "app/command_table.hpp"

namespace app {

CommandTable build_command_table() {
  CommandTable table;
  add_shell_commands(table);
  add_file_commands(table);
  add_audio_commands(table);
  add_midi_commands(table);
  add_kestrin_commands(table);
  add_stage_power_commands(table);
  add_lan_commands(table);
  add_group_commands(table);
  add_live_socket_commands(table);
  return table;
}

}  // namespace app
