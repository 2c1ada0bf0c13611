#pragma once
// Declarative readers and writers for records and enums. A record lists its
// fields in declared order; the same list drives the object form (keys), the
// array form (positions) and the written object (keys in declared order):
//
//   // header, at global scope
//   TS_JSON_RECORD(group::Resource);
//   // source
//   constexpr auto kResource = json::record<Resource>(
//       "Resource", json::required("trackId", &Resource::track_id),
//       json::required("song", &Resource::song), ...);
//   Result<Resource> Reader<Resource>::read(const Json& v) { return kResource.read(v); }
//   Json Writer<Resource>::write(const Resource& r) { return kResource.write(r); }
//
// Field kinds:
//   required          must be present, read by the member's type;
//   optional          std::optional member: absent or null gives nullopt; in
//                     the array form its element must still be there;
//   defaulted         absent keeps the member's value from a default-
//                     constructed record; null is read as the type (and so
//                     refused unless the type takes null); may be left off at
//                     the end of the array form;
//   optional_default  a defaulted std::optional member.
//
// Writing: every field is written by its member's Writer, except that an
// unset std::optional member is left out, or written as null when the field
// is marked `.null_if_unset()`.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/json.hpp"

namespace core::json {

enum class Presence { required, optional, defaulted };

struct FieldSlot {
  std::string_view key;
  Presence presence;
};

// What a record is called in texts: "struct Name", or for a variant of an
// internally tagged enum "struct variant Enum::Name" (its tag key is skipped
// in the object form and is the first element of the array form).
struct RecordShape {
  std::string_view name;
  std::string_view enum_name;  // empty for a plain record
  std::string_view tag;        // tag key of the enum, if any
};

using ReadFieldFn = Result<void> (*)(void* context, std::size_t field, const Json& value);

// Walks an object or array and calls `read_field` for each given field;
// marks given fields in `seen`. Holds all the shape rules and their texts.
Result<void> read_fields(const Json& value, const RecordShape& shape,
                         std::span<const FieldSlot> fields, std::span<bool> seen,
                         ReadFieldFn read_field, void* context);

// Reads the tag of an internally tagged enum; answers the variant's index.
Result<std::size_t> read_tag(const Json& value, std::string_view enum_name,
                             std::string_view tag, std::span<const std::string_view> names);

namespace detail {
template <class M>
inline constexpr bool is_optional = false;
template <class M>
inline constexpr bool is_optional<std::optional<M>> = true;
}  // namespace detail

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
  bool null_if_unset_ = false;

  // An unset optional member is written as null instead of left out.
  constexpr Field null_if_unset() const {
    static_assert(detail::is_optional<M>, "only an optional member can be unset");
    Field out = *this;
    out.null_if_unset_ = true;
    return out;
  }

  Result<void> read(T& out, const Json& value) const {
    TS_TRY(item, Reader<M>::read(value));
    out.*member = std::move(item);
    return {};
  }

  void write(const T& in, Json::object_t& out) const {
    const M& value = in.*member;
    if constexpr (detail::is_optional<M>) {
      if (!value) {
        if (null_if_unset_) out.emplace_back(std::string(key), nullptr);
        return;
      }
      out.emplace_back(std::string(key), Writer<typename M::value_type>::write(*value));
    } else {
      out.emplace_back(std::string(key), Writer<M>::write(value));
    }
  }
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::required};
}
template <class T, class M>
constexpr Field<T, M> optional(std::string_view key, M T::*member) {
  static_assert(detail::is_optional<M>, "an optional field needs a std::optional member");
  return {key, member, Presence::optional};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::defaulted};
}
template <class T, class M>
constexpr Field<T, M> optional_default(std::string_view key, M T::*member) {
  static_assert(detail::is_optional<M>, "an optional field needs a std::optional member");
  return {key, member, Presence::defaulted};
}

template <class T, class... F>
struct Record {
  using value_type = T;
  static constexpr std::size_t count = sizeof...(F);
  std::string_view name;
  std::tuple<F...> fields;
  std::array<FieldSlot, count> slots;

  Result<T> read(const Json& value) const { return read_as(value, RecordShape{name, {}, {}}); }

  // The object form, keys in declared order.
  Json write(const T& value) const {
    Json out = Json::object();
    write_into(value, out.get_ref<Json::object_t&>());
    return out;
  }
  void write_into(const T& value, Json::object_t& out) const {
    out.reserve(out.size() + count);
    std::apply([&](const auto&... field) { (field.write(value, out), ...); }, fields);
  }

  Result<T> read_as(const Json& value, const RecordShape& shape) const {
    T out{};
    std::array<bool, count> seen{};
    struct Context {
      const Record* self;
      T* out;
    } context{this, &out};
    ReadFieldFn read_one = [](void* c, std::size_t i, const Json& v) -> Result<void> {
      auto* ctx = static_cast<Context*>(c);
      return ctx->self->read_field(i, *ctx->out, v, std::index_sequence_for<F...>{});
    };
    if (auto r = read_fields(value, shape, slots, seen, read_one, &context); !r)
      return fail(std::move(r.error()));
    clear_absent(out, seen, std::index_sequence_for<F...>{});
    return out;
  }

 private:
  template <std::size_t... I>
  Result<void> read_field(std::size_t i, T& out, const Json& v, std::index_sequence<I...>) const {
    Result<void> r;
    (void)((i == I ? (r = std::get<I>(fields).read(out, v), true) : false) || ...);
    return r;
  }

  // An absent optional field holds no value, whatever the record's own
  // initialiser says.
  template <std::size_t... I>
  void clear_absent(T& out, const std::array<bool, count>& seen, std::index_sequence<I...>) const {
    (
        [&] {
          const auto& f = std::get<I>(fields);
          using M = std::remove_cvref_t<decltype(out.*(f.member))>;
          if constexpr (detail::is_optional<M>) {
            if (!seen[I] && f.presence == Presence::optional) out.*(f.member) = std::nullopt;
          }
        }(),
        ...);
  }
};

template <class T, class... F>
constexpr Record<T, F...> record(std::string_view name, F... fields) {
  return Record<T, F...>{name, std::tuple<F...>{fields...},
                         std::array<FieldSlot, sizeof...(F)>{FieldSlot{fields.key, fields.presence}...}};
}

// One variant of an internally tagged enum: its tag value and its record
// (a record without fields reads from any object, ignoring its keys).
template <class R>
struct Variant {
  std::string_view tag;
  R shape;
};
template <class R>
constexpr Variant<R> variant(std::string_view tag, R shape) {
  return {tag, shape};
}

template <class E, class... V>
struct TaggedEnum {
  std::string_view name;
  std::string_view tag;
  std::tuple<V...> variants;
  std::array<std::string_view, sizeof...(V)> tags;

  Result<E> read(const Json& value) const {
    TS_TRY(index, read_tag(value, name, tag, tags));
    return read_variant(index, value, std::index_sequence_for<V...>{});
  }

  // The object form: the tag first, then the variant's fields in declared
  // order. For an enum held as a std::variant whose alternatives are the
  // variants' records, in the same order.
  Json write(const E& value) const {
    Json out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    write_variant(value, members, std::index_sequence_for<V...>{});
    return out;
  }

 private:
  template <std::size_t... I>
  void write_variant(const E& value, Json::object_t& out, std::index_sequence<I...>) const {
    (void)((value.index() == I ? (write_one<I>(value, out), true) : false) || ...);
  }
  template <std::size_t I>
  void write_one(const E& value, Json::object_t& out) const {
    const auto& v = std::get<I>(variants);
    using Alternative = std::variant_alternative_t<I, E>;
    static_assert(std::is_same_v<Alternative, typename decltype(v.shape)::value_type>,
                  "variants are declared in the order of the std::variant's alternatives");
    out.emplace_back(std::string(tag), std::string(v.tag));
    v.shape.write_into(std::get<I>(value), out);
  }

  template <std::size_t... I>
  Result<E> read_variant(std::size_t index, const Json& value, std::index_sequence<I...>) const {
    Result<E> out = fail(std::string());
    (void)((index == I ? (out = read_one<I>(value), true) : false) || ...);
    return out;
  }
  template <std::size_t I>
  Result<E> read_one(const Json& value) const {
    const auto& shape = std::get<I>(variants).shape;
    TS_TRY(item, shape.read_as(value, RecordShape{shape.name, name, tag}));
    return E(std::move(item));
  }
};

template <class E, class... V>
constexpr TaggedEnum<E, V...> tagged_enum(std::string_view name, std::string_view tag, V... variants) {
  return {name, tag, std::tuple<V...>{variants...},
          std::array<std::string_view, sizeof...(V)>{variants.tag...}};
}

// An enum written as one of a fixed set of strings.
template <class E, std::size_t N>
struct StringEnum {
  std::array<std::string_view, N> names;
  std::array<E, N> values;

  Result<E> read(const Json& value) const {
    TS_TRY(index, read_variant_name(value, names));
    return values[index];
  }

  Json write(E value) const {
    for (std::size_t i = 0; i < N; ++i)
      if (values[i] == value) return Json(std::string(names[i]));
    return Json(nullptr);  // not one of the declared values
  }
};

template <class E, std::size_t N>
constexpr StringEnum<E, N> string_enum(const std::pair<std::string_view, E> (&names)[N]) {
  StringEnum<E, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    out.names[i] = names[i].first;
    out.values[i] = names[i].second;
  }
  return out;
}

std::string no_untagged_match(std::string_view name);

// Tries each alternative's reader in order; the first that reads wins.
template <class E, class... Alternatives>
Result<E> read_untagged(const Json& value, std::string_view name) {
  std::optional<E> out;
  auto attempt = [&]<class A>() {
    auto r = Reader<A>::read(value);
    if (r) out.emplace(std::move(*r));
    return r.has_value();
  };
  (void)(attempt.template operator()<Alternatives>() || ...);
  if (!out) return fail(no_untagged_match(name));
  return std::move(*out);
}

}  // namespace core::json
