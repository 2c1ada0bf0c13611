#pragma once
#include "app/dispatcher.hpp"

namespace app {

// Every command of the program. Each area adds its commands in its own file
// under commands/; this table is the one place that lists the areas.
CommandTable build_command_table();

// Test hooks, registered only when the program runs under automation:
// "automation_emit" and "automation_channel" let a WebDriver test make the
// native side emit an event or stream values on a channel; "automation_clocks"
// reads the process's clocks and a live socket's estimate of the server's.
void add_automation_commands(CommandTable& table);

void add_shell_commands(CommandTable& table);
void add_file_commands(CommandTable& table);
void add_audio_commands(CommandTable& table);
void add_midi_commands(CommandTable& table);
void add_kestrin_commands(CommandTable& table);
void add_stage_power_commands(CommandTable& table);
void add_lan_commands(CommandTable& table);
void add_group_commands(CommandTable& table);
void add_live_socket_commands(CommandTable& table);

}  // namespace app
