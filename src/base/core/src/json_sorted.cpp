#include "core/json_sorted.hpp"
#include "core/json.hpp"

#include <algorithm>

namespace core::json {

Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    items.reserve(value.size());
    for (const Json& item : value) items.push_back(sorted(item));
    return out;
  }
  if (!value.is_object()) return value;
  const auto& members = value.get_ref<const Json::object_t&>();
  std::vector<const Json::object_t::value_type*> order;
  order.reserve(members.size());
  for (const auto& member : members) order.push_back(&member);
  // Stable, so that repeated keys (kept by `parse`) keep their relative order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  Json out = Json::object();
  auto& target = out.get_ref<Json::object_t&>();
  for (const auto* member : order) target.emplace_back(member->first, sorted(member->second));
  return out;
}

}  // namespace core::json
