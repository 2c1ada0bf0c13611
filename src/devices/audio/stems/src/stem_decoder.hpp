#pragma once
// Decoding one audio file into a new PCM cache file: stereo f32 at the
// requested rate, with its peak list.
#include <cstdint>
#include <string>

#include "audio/prepared_stem.hpp"
#include "core/result.hpp"

namespace audio {

// Decodes `path` (MP3, WAV, AIFF, FLAC, AAC and ALAC in MP4/M4A, Vorbis in
// Ogg, Matroska/WebM and what else the decoders know) into a new cache file
// in `directory`. Every failure leaves no file behind. Blocking.
// Thread-safe: yes. Real-time safe: no.
core::Result<PreparedStem> decode_stem(const std::string& path, std::uint32_t rate,
                                       const std::string& directory);

}  // namespace audio
