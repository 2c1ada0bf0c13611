/*
 * Finds and lists output devices through one shared host, which is created on first use unless
 * another was installed beforehand. A lookup turns an optional device key into a name, then
 * matches it against the devices the host reports. Listing flattens the same reports into records
 * that can be written as JSON. Failures to enumerate pass through the busy-error mapping during a
 * lookup, but give an empty list when listing.
 */
#include "audio/output_devices.hpp"
#include "core/json.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/log.hpp"

namespace audio {
namespace {

// The device-key prefix of this platform's sound server.
constexpr std::string_view kBackendPrefix = "pulse";
constexpr std::string_view kBackendName = "PulseAudio";

std::mutex host_mutex;
std::shared_ptr<platform::OutputHost> installed_host;  // guarded by host_mutex

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

std::shared_ptr<platform::OutputHost> output_host() {
  std::lock_guard<std::mutex> lock(host_mutex);
  // Created under the lock, so simultaneous first callers share one host. Installing null brings
  // the next call back here.
  if (!installed_host) installed_host = platform::make_pulse_output_host();
  return installed_host;
}

void install_output_host(std::shared_ptr<platform::OutputHost> host) {
  std::lock_guard<std::mutex> lock(host_mutex);
  installed_host = std::move(host);
}

std::string map_device_error(std::string_view layer_text) {
  const std::string text = lower(layer_text);
  // The Windows status codes stay recognised beside the sound server's own
  // access and busy errors, so a text relayed from elsewhere maps the same.
  const bool busy = text.find("0x8889000a") != std::string::npos ||
                    text.find("-2004287478") != std::string::npos || platform::is_device_busy_text(layer_text);
  // Other errors keep their original wording, case included; the lowered copy serves only the
  // search for status codes.
  if (!busy) return std::string(layer_text);
  core::log::error("audio::output", "audio device is busy: " + std::string(layer_text));
  return std::string(kDeviceBusyText);
}

core::Result<platform::OutputDevice> find_output_device(platform::OutputHost& host,
                                                        const std::optional<std::string>& device) {
  std::string name;
  if (!device) {
    auto fallback = host.default_device();
    if (!fallback || fallback->empty()) return core::fail("no default output device");
    // Splits at the first "::", so "Pulse::a::b" gives backend "Pulse", matched without regard to
    // case, and name "a::b". A key without the separator is taken whole as a device name.
    name = std::move(*fallback);
  } else if (const auto split = device->find("::"); split != std::string::npos) {
    const std::string backend = device->substr(0, split);
    if (lower(backend) != kBackendPrefix) return core::fail("audio backend is unavailable: " + backend);
    name = device->substr(split + 2);
  } else {
    name = *device;
  }
  auto devices = host.devices();
  if (!devices) return core::fail(map_device_error(devices.error()));
  for (auto& candidate : *devices) {
    // A device with no supported formats counts as not found, even when its name matches.
    if (!candidate.supported.empty() && candidate.name == name) return std::move(candidate);
  }
  return core::fail("output not found: " + name);
}

std::vector<OutputDeviceInfo> list_output_devices(platform::OutputHost& host) {
  std::vector<OutputDeviceInfo> out;
  // Failure here is not fatal: the devices are still listed, with none marked as default.
  const auto fallback = host.default_device();
  auto devices = host.devices();
  if (!devices) return out;
  for (const auto& device : *devices) {
    if (device.supported.empty() || device.name.empty()) continue;
    OutputDeviceInfo info;
    info.id = device.name;
    info.name = device.name;
    info.backend = std::string(kBackendName);
    std::uint16_t channels = 0;
    for (const auto& range : device.supported) channels = std::max(channels, range.channels);
    // The widest range wins: ranges of 2 and 6 channels report 6. If every range says 0, stereo is
    // assumed.
    info.channels = channels != 0 ? channels : 2;
    info.is_default = fallback && *fallback == device.name;
    out.push_back(std::move(info));
  }
  return out;
}

// The temporary shared pointer keeps the host alive until the call returns, even if another is
// installed meanwhile.
std::vector<OutputDeviceInfo> list_output_devices() { return list_output_devices(*output_host()); }

core::json::Json to_json(const OutputDeviceInfo& info) {
  core::json::Json out = core::json::Json::object();
  out["id"] = info.id;
  out["name"] = info.name;
  out["backend"] = info.backend;
  out["channels"] = info.channels;
  out["isDefault"] = info.is_default;
  return out;
}

}  // namespace audio
