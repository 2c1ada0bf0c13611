#include "local_session_status.hpp"

#include "core/json_record.hpp"

namespace local_session {

using core::json::Json;

namespace {

// Written only, every key always: a problem or a transport that is not set is
// null, never left out.
constexpr auto kStatus = core::json::record<LocalSessionStatus>(
    "LocalSessionStatus", core::json::required("operation", &LocalSessionStatus::operation),
    core::json::required("connected", &LocalSessionStatus::connected),
    core::json::required("code", &LocalSessionStatus::code),
    core::json::required("master", &LocalSessionStatus::master),
    core::json::optional("problem", &LocalSessionStatus::problem).null_if_unset(),
    core::json::required("addresses", &LocalSessionStatus::addresses),
    core::json::required("clockOffset", &LocalSessionStatus::clock_offset),
    core::json::required("nativeTime", &LocalSessionStatus::native_time),
    core::json::optional("transport", &LocalSessionStatus::transport).null_if_unset());

}  // namespace

Json status_json(const LocalSessionStatus& status) { return kStatus.write(status); }

std::string status_text(const LocalSessionStatus& status) { return core::json::dump(status_json(status)); }

}  // namespace local_session
