#include "app/command_table.hpp"

namespace app {

void add_audio_commands(CommandTable& table) { (void)table; }

}  // namespace app
