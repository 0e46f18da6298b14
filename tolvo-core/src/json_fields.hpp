#pragma once
// Records as JSON through one field table per record type.
//
// Each member of a record is named once, in a table: the writer emits the keys in table
// order, and the reader finds them by key (or by position in the array form). A member's
// JSON form follows from its C++ type (`Codec`); only whether a key is required, how an
// absent or empty value is written, and a second key name are per field. The reader is
// strict about what it knows and blind to what it does not: a listed key given twice, a
// missing required key or a value of the wrong type is an error, an unlisted key is skipped.
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "json.hpp"

namespace tolvo::json {

/// The JSON form of one member type: `encode` gives its value, `decode` reads one strictly
/// (throwing ParseError). Specialised for texts, booleans, the integer widths, doubles,
/// lists, and records that serialize themselves.
template <class T>
struct Codec;

template <>
struct Codec<std::string> {
    static Value encode(const std::string& s) { return Value(s); }
    static void decode(const Value& v, std::string& out) { out = v.as_string(); }
};
template <>
struct Codec<bool> {
    static Value encode(bool b) { return Value(b); }
    static void decode(const Value& v, bool& out) { out = v.as_bool(); }
};
template <>
struct Codec<std::uint32_t> {
    static Value encode(std::uint32_t n) { return Value(n); }
    static void decode(const Value& v, std::uint32_t& out) { out = v.as_u32(); }
};
template <>
struct Codec<std::uint64_t> {
    static Value encode(std::uint64_t n) { return Value(static_cast<unsigned long long>(n)); }
    static void decode(const Value& v, std::uint64_t& out) { out = v.as_u64(); }
};
template <>
struct Codec<std::int64_t> {
    static Value encode(std::int64_t n) { return Value(static_cast<long long>(n)); }
    static void decode(const Value& v, std::int64_t& out) { out = v.as_i64(); }
};
template <>
struct Codec<double> {
    static Value encode(double x) { return Value(x); }
    static void decode(const Value& v, double& out) { out = v.as_double(); }
};

/// A record type that writes and reads its own JSON form.
template <class T>
concept SelfSerializing = requires(const T& rec, const Value& v) {
    { rec.serialize() } -> std::same_as<Value>;
    { T::deserialize(v) } -> std::same_as<T>;
};

template <SelfSerializing T>
struct Codec<T> {
    static Value encode(const T& rec) { return rec.serialize(); }
    static void decode(const Value& v, T& out) { out = T::deserialize(v); }
};

template <class T>
struct Codec<std::vector<T>> {
    static Value encode(const std::vector<T>& items) {
        Value list = Value::array();
        for (const auto& item : items) list.push(Codec<T>::encode(item));
        return list;
    }
    static void decode(const Value& v, std::vector<T>& out) {
        out.clear();
        const Array& items = v.as_array();
        out.reserve(items.size());
        for (const auto& item : items) Codec<T>::decode(item, out.emplace_back());
    }
};

/// One key of a record's table.
template <class T>
struct Field {
    std::string_view name;
    bool required;
    /// Appends the member's key and value to an object (or nothing, for an omitted value).
    void (*write)(const T& rec, std::string_view name, Object& out);
    /// Reads one value into the member, checking its JSON type strictly.
    void (*read)(T& rec, const Value& v);
    /// A second key read into the same member; giving both is a duplicate.
    std::string_view alias = {};
};

namespace fields_detail {

template <class M>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class M>
struct MemberOf;
template <class T, class V>
struct MemberOf<V T::*> {
    using Owner = T;
    using Type = V;
};

/// How a value that is not there is written: an absent optional as null or not at all; an
/// empty text as itself or not at all.
enum class Absent { Null, Omit, OmitEmpty };

template <auto member, Absent absent>
void write_member(const typename MemberOf<decltype(member)>::Owner& rec, std::string_view name, Object& out) {
    using M = typename MemberOf<decltype(member)>::Type;
    const auto& value = rec.*member;
    if constexpr (IsOptional<M>::value) {
        if (value) {
            out.emplace_back(std::string(name), Codec<typename M::value_type>::encode(*value));
        } else if (absent == Absent::Null) {
            out.emplace_back(std::string(name), Value(nullptr));
        }
    } else {
        if constexpr (absent == Absent::OmitEmpty) {
            if (value.empty()) return;
        }
        out.emplace_back(std::string(name), Codec<M>::encode(value));
    }
}

template <auto member>
void read_member(typename MemberOf<decltype(member)>::Owner& rec, const Value& v) {
    using M = typename MemberOf<decltype(member)>::Type;
    auto& target = rec.*member;
    if constexpr (IsOptional<M>::value) {
        if (v.is_null()) {
            target.reset();
        } else {
            Codec<typename M::value_type>::decode(v, target.emplace());
        }
    } else {
        Codec<M>::decode(v, target);
    }
}

template <auto member, Absent absent>
constexpr auto make_field(std::string_view name, bool required, std::string_view alias = {}) {
    using Owner = typename MemberOf<decltype(member)>::Owner;
    return Field<Owner>{name, required, &write_member<member, absent>, &read_member<member>, alias};
}

}  // namespace fields_detail

/// A key the reader must find; an absent optional is written as null.
template <auto member>
constexpr auto required(std::string_view name) {
    return fields_detail::make_field<member, fields_detail::Absent::Null>(name, true);
}
/// A key that may be absent (the member keeps its default); an absent optional is written as
/// null.
template <auto member>
constexpr auto field(std::string_view name, std::string_view alias = {}) {
    return fields_detail::make_field<member, fields_detail::Absent::Null>(name, false, alias);
}
/// An optional key that is left out of the written object while the member is absent.
template <auto member>
constexpr auto when_present(std::string_view name) {
    return fields_detail::make_field<member, fields_detail::Absent::Omit>(name, false);
}
/// A key that may be absent and is left out of the written object while the member (a text
/// or a list) is empty.
template <auto member>
constexpr auto unless_empty(std::string_view name) {
    return fields_detail::make_field<member, fields_detail::Absent::OmitEmpty>(name, false);
}

/// The object of `rec`, keys in table order.
template <class T, std::size_t N>
Value write_fields(const T& rec, const Field<T> (&fields)[N]) {
    Object out;
    out.reserve(N);
    for (const auto& f : fields) f.write(rec, f.name, out);
    return Value(std::move(out));
}

/// Reads `v` (an object, or an array of values by position that may stop after the last
/// required one) into a new record. `what` names the type in messages ("struct RunRecord").
/// Throws ParseError for a listed key given twice, a missing required key, a value of the
/// wrong type, an array of the wrong length or a value that is neither object nor array.
template <class T, std::size_t N>
T read_fields(const Value& v, const Field<T> (&fields)[N], std::string_view what) {
    static_assert(N <= 64, "the seen-set below holds 64 fields");
    T rec;
    if (v.is_object()) {
        std::bitset<64> seen;
        std::size_t next = 0;  // keys usually come in table order: look there first
        for (const auto& [key, value] : v.as_object()) {
            std::size_t i = next;
            std::size_t tries = 0;
            for (; tries < N; ++tries, i = i + 1 == N ? 0 : i + 1) {
                if (fields[i].name == key || (!fields[i].alias.empty() && fields[i].alias == key)) break;
            }
            if (tries == N) continue;  // a key that names no field is skipped
            if (seen[i]) throw value.error(fmt::format("duplicate field `{}`", fields[i].name));
            seen[i] = true;
            fields[i].read(rec, value);
            next = i + 1 == N ? 0 : i + 1;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required && !seen[i]) {
                throw v.error(fmt::format("missing field `{}`", fields[i].name));
            }
        }
        return rec;
    }
    if (v.is_array()) {
        const auto& items = v.as_array();
        std::size_t need = 0;  // the array form may stop after the last required field
        for (std::size_t i = 0; i < N; ++i) {
            if (fields[i].required) need = i + 1;
        }
        if (items.size() > N || items.size() < need) {
            throw v.error(fmt::format("invalid length {}, expected {} with {} elements", items.size(), what, N));
        }
        for (std::size_t i = 0; i < items.size(); ++i) fields[i].read(rec, items[i]);
        return rec;
    }
    throw v.type_error(what);
}

/// Parses `text` as one record through its table: duplicate keys are judged per field by
/// the reader (so a repeated unlisted key is skipped like any unlisted key, and a second name
/// beside its first is caught). Throws ParseError.
template <class T, std::size_t N>
T parse_fields(std::string_view text, const Field<T> (&fields)[N], std::string_view what) {
    ParseOptions options;
    options.allow_duplicate_keys = true;
    return read_fields(parse(text, options), fields, what);
}

}  // namespace tolvo::json
