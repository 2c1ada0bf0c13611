#include "local_session_status.hpp"

namespace local_session {

using core::json::Json;

Json status_json(const LocalSessionStatus& s) {
  Json out = Json::object();
  out["operation"] = s.operation;
  out["connected"] = s.connected;
  out["code"] = s.code;
  out["master"] = s.master;
  out["problem"] = s.problem ? Json(*s.problem) : Json(nullptr);
  out["addresses"] = s.addresses;
  out["clockOffset"] = core::json::finite_or_null(s.clock_offset);
  out["nativeTime"] = s.native_time;
  out["transport"] = s.transport ? *s.transport : Json(nullptr);
  return out;
}

std::string status_text(const LocalSessionStatus& s) { return core::json::dump(status_json(s)); }

}  // namespace local_session
