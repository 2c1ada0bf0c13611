#pragma once
// Copying a JSON value without recursion: values from outside are bounded by
// the reader, but values built in the program are not, and a walk that
// recursed once per level would end the program on a deep one.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace core::json::detail {

// One member of an object as a copy is to hold it: its key and the value to
// copy under it.
using MemberRef = std::pair<const std::string*, const Json*>;

// Copies `root`, level by level. `order(object)` answers the members of an
// object in the order the copy gets them (it may drop or reorder members).
template <class Order>
Json copy_tree(const Json& root, Order order) {
  Json out;
  struct Job {
    const Json* from;
    Json* to;
  };
  // Each container is filled with its children (as nulls) before any child
  // is copied, so the pointers to those children stay valid.
  std::vector<Job> jobs{{&root, &out}};
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    const Json& from = *job.from;
    if (from.is_array()) {
      const auto& source = from.template get_ref<const Json::array_t&>();
      *job.to = Json::array();
      auto& items = job.to->template get_ref<Json::array_t&>();
      items.resize(source.size());
      for (std::size_t i = 0; i < source.size(); ++i) jobs.push_back({&source[i], &items[i]});
    } else if (from.is_object()) {
      const std::vector<MemberRef> members = order(from);
      *job.to = Json::object();
      auto& target = job.to->template get_ref<Json::object_t&>();
      target.reserve(members.size());
      for (const auto& member : members) target.emplace_back(*member.first, nullptr);
      for (std::size_t i = 0; i < members.size(); ++i)
        jobs.push_back({members[i].second, &(target.begin() + static_cast<std::ptrdiff_t>(i))->second});
    } else {
      *job.to = from;
    }
  }
  return out;
}

}  // namespace core::json::detail
