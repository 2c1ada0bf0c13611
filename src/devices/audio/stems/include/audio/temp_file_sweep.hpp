#pragma once
// The start-up sweep of files that runs which ended abnormally left in the
// temporary directory.
#include <string>

namespace audio {

// Deletes from the system temporary directory, or from `directory`, the
// decoded-audio cache files ("tessaro-pcm-…") whose owning process is gone,
// whatever their age (their names carry the token of their owner's lock),
// with the locks no process holds any more; and the cache files of older
// runs, which carry no token, and the shared-memory channel files
// ("tessaro-quorrel-audio-….bin", "tessaro-qlink-audio-….bin") last modified
// 7 days ago or earlier. Only regular files: links and folders stay, whatever
// their names. An entry that cannot be read is skipped; a directory that
// cannot be listed ends the sweep quietly.
// Thread-safe: yes. Real-time safe: no (blocking file system work).
void sweep_stale_temp_files();
void sweep_stale_temp_files_in(const std::string& directory);

}  // namespace audio
