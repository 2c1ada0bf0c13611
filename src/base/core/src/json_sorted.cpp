#include "core/json_sorted.hpp"
#include "core/json.hpp"

#include <algorithm>

#include "json_tree.hpp"

namespace core::json {

Json sorted(const Json& value) {
  return detail::copy_tree(value, [](const Json& object) {
    std::vector<detail::MemberRef> members;
    members.reserve(object.size());
    for (const auto& [key, item] : object.get_ref<const Json::object_t&>()) members.emplace_back(&key, &item);
    // Stable, so that repeated keys (kept by `parse`) keep their relative order.
    std::stable_sort(members.begin(), members.end(),
                     [](const detail::MemberRef& a, const detail::MemberRef& b) { return *a.first < *b.first; });
    return members;
  });
}

}  // namespace core::json
