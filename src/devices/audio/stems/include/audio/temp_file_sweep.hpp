#pragma once
// The start-up sweep of files that runs which ended abnormally left in the
// temporary directory.
#include <string>

namespace audio {

// Deletes decoded-audio cache files ("tessaro-pcm-…") and shared-memory
// channel files ("tessaro-quorrel-audio-….bin", "tessaro-qlink-audio-….bin")
// last modified 7 days ago or earlier from the system temporary directory,
// or from `directory`. Only regular files: links and folders stay, whatever
// their names. An entry that cannot be read is skipped; a directory that
// cannot be listed ends the sweep quietly.
// Thread-safe: yes. Real-time safe: no (blocking file system work).
void sweep_stale_temp_files();
void sweep_stale_temp_files_in(const std::string& directory);

}  // namespace audio
