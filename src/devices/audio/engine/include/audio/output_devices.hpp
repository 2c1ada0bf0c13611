#pragma once
// Output devices as the engine sees them: the one audio output layer of the
// process, device lookup by the names routes use, and the device list the
// interface offers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/result.hpp"
#include "platform/output_host.hpp"

namespace audio {

// The audio output layer every engine and device listing of this process
// uses: the sound server's, created on first use.
// Thread-safe: yes. Real-time safe: no.
std::shared_ptr<platform::OutputHost> output_host();
// Test hook: engines created afterwards (and the device listing) use `host`;
// null goes back to the sound server's layer. Thread-safe: yes.
void install_output_host(std::shared_ptr<platform::OutputHost> host);

// The text shown when another program holds the device.
inline constexpr std::string_view kDeviceBusyText =
    "Звуковая карта занята другим приложением. Если открыт Quorrel, выберите «Настройки → Звук → Через "
    "Quorrel». Иначе закройте приложение, которое использует звук.";

// A layer error as the interface sees it: a busy device becomes the Russian
// busy text (and is logged), anything else is passed on unchanged.
// Thread-safe: yes. Real-time safe: no.
std::string map_device_error(std::string_view layer_text);

// The device a route names: none = the default output device; "pulse::name"
// (prefix in any letter case) or a plain name. Only devices with output
// configurations are considered. Thread-safe: yes. Real-time safe: no.
core::Result<platform::OutputDevice> find_output_device(platform::OutputHost& host,
                                                        const std::optional<std::string>& device);

struct OutputDeviceInfo {
  std::string id;
  std::string name;
  std::string backend;
  std::uint16_t channels = 2;
  bool is_default = false;
};

// Every device that can play, in the layer's order; empty when the devices
// cannot be listed. Thread-safe: yes. Real-time safe: no.
std::vector<OutputDeviceInfo> list_output_devices(platform::OutputHost& host);
std::vector<OutputDeviceInfo> list_output_devices();

// The reply element of "audio_list_output_info". Thread-safe: yes.
core::json::Json to_json(const OutputDeviceInfo& info);

}  // namespace audio
