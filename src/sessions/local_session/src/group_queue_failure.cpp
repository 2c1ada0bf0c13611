/*
 * Checks a report that a queue entry failed against the last command, and turns a matching report
 * into one abort notice. abort_message() runs matches_run() first, builds the notice from the
 * joiner's own failure line and stores it in the command as well. That stored object is what makes
 * a second report for the same command yield nothing.
 */
#include "local_session/group_queue_failure.hpp"

#include "core/json_sorted.hpp"
#include "local_session/group_queue.hpp"

namespace local_session::group_queue_failure {

using core::json::Json;
using group::member;

namespace {
// Counts bytes, not characters, and fails on empty text, so an empty id can never match an empty
// field.
bool length_within(std::string_view text, std::size_t max) { return !text.empty() && text.size() <= max; }
bool text_equals(const Json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}
}  // namespace

bool matches_run(const group::QueueFailure& f, const Json& message) {
  if (!length_within(f.run_id, 64) || !length_within(f.plan_id, 128) || !length_within(f.entry_id, 128))
    return false;
  if (!text_equals(member(message, "command_id"), f.run_id)) return false;
  const Json& action = member(message, "action");
  const Json& queue = member(action, "queue");
  if (!text_equals(member(queue, "id"), f.plan_id)) return false;
  const Json& auto_advance = member(queue, "autoAdvance");
  // A missing or non-boolean autoAdvance counts as false: only a queue that advances by itself can
  // match.
  if (!auto_advance.is_boolean() || !auto_advance.get<bool>()) return false;
  const auto n = group::non_negative_integer(member(action, "entryIndex"));
  if (!n) return false;
  return group_queue::find_entry(message, f.entry_id, *n);
}

bool automatic_snapshot(const Json& message) {
  const Json& action = member(message, "action");
  auto is_true = [](const Json& v) { return v.is_boolean() && v.get<bool>(); };
  return is_true(member(member(action, "queue"), "autoAdvance")) && is_true(member(action, "playing"));
}

// The queue_failure line of a joiner: the client message's own writer, keys
// sorted as every LAN line.
Json failure_json(const group::QueueFailure& f) {
  const group::ClientMessage line = group::QueueFailureLine{f.run_id, f.plan_id, f.entry_id};
  return core::json::sorted(core::json::write(line));
}

std::optional<Json> abort_message(Json& last_command, const group::QueueFailure& failure, std::string_view sender_id) {
  if (!matches_run(failure, last_command)) return std::nullopt;
  if (member(last_command, "queue_abort").is_object()) return std::nullopt;
  Json notice = failure_json(failure);
  notice["type"] = "queue_aborted";
  notice["sender_id"] = std::string(sender_id);
  notice["message"] = std::string(kAbortText);
  // Sorting has to follow the added keys, or the notice would not be sure to keep the key order of
  // a LAN line.
  notice = core::json::sorted(notice);
  last_command["queue_abort"] = notice;
  return notice;
}

}  // namespace local_session::group_queue_failure
