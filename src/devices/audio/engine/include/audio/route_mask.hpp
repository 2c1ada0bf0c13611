#pragma once
// Output id → route mask over the outputs that are open now.
#include <cstdint>
#include <string_view>

#include "core/result.hpp"

namespace audio {

class AudioEngine;
struct EngineShared;

// "*" gives bits 0 to n − 1 for the n opened outputs (at least one, at most
// 16); another id gives the bit of its place among the opened outputs, or
// "unknown audio output id: {id}". Takes the output list's lock briefly, so
// callers may hold transport_lock. Thread-safe: yes. Real-time safe: no.
core::Result<std::uint64_t> output_route_mask(EngineShared& shared, std::string_view output_id);
core::Result<std::uint64_t> output_route_mask(AudioEngine& engine, std::string_view output_id);

}  // namespace audio
