# Stem decoding goes through FFmpeg; the playback records embed the MIDI
# message and companion-host bank records, read by their own modules.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
target_link_libraries(tessaro_audio PRIVATE PkgConfig::FFMPEG)
target_link_libraries(tessaro_audio PUBLIC tessaro_midi tessaro_kestrin)
