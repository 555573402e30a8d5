// The keys of a record, listed once: an enum class of its members, numbered from 0 in the order the record is
// written, and their keys in that order. The record's field table, its writers and its canonical text loop over
// the members and hand each to one exhaustive switch on the member (no `default:`, so under -Werror a member
// without a case does not compile).
//
//   enum class StatsMember : std::uint8_t { Scans, LastAt };
//   constexpr MemberKeys<StatsMember, StatsMember::LastAt> kStatsKeys({"scans", "last_at"});
//   kStatsKeys[StatsMember::LastAt];                       // "last_at"
//   for (const StatsMember m : kStatsKeys.written()) ...   // Scans, LastAt
//   constexpr auto kCanonical = kStatsKeys.bytewise<2>();  // LastAt, Scans
//   constexpr auto kStatsText = kStatsKeys.texts({});      // "\"scans\":", "\"last_at\":" for ObjectText::value
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "qm/json/fields.hpp"
#include "qm/json/writer.hpp"

namespace qm::json {

namespace detail {
// Not constexpr, and never defined: a key list that reaches it while it is checked does not compile.
void key_list_does_not_fit_its_members();
}  // namespace detail

// The keys of a record's members as ObjectText writes them in one layout.
template <class Member, std::size_t N>
struct KeyTexts {
  std::array<KeyText, N> texts;
  constexpr const KeyText& operator[](Member member) const { return texts[static_cast<std::size_t>(member)]; }
};

template <class Member, Member Last>
class MemberKeys {
 public:
  static constexpr std::size_t kCount = static_cast<std::size_t>(Last) + 1;

  // One key per member, in member order; an empty key (a member left without one) or a repeated key does not
  // compile.
  consteval explicit MemberKeys(std::array<std::string_view, kCount> keys) : keys_(keys) {
    for (std::size_t i = 0; i < kCount; ++i) {
      if (keys_[i].empty()) detail::key_list_does_not_fit_its_members();
      for (std::size_t j = 0; j < i; ++j) {
        if (keys_[i] == keys_[j]) detail::key_list_does_not_fit_its_members();
      }
    }
  }

  constexpr std::string_view operator[](Member member) const { return keys_[static_cast<std::size_t>(member)]; }

  // Every member, in written order.
  constexpr std::array<Member, kCount> written() const {
    std::array<Member, kCount> out{};
    for (std::size_t i = 0; i < kCount; ++i) out[i] = static_cast<Member>(i);
    return out;
  }

  // The keys as ObjectText writes them in `layout`.
  consteval KeyTexts<Member, kCount> texts(Layout layout) const {
    KeyTexts<Member, kCount> out{};
    for (std::size_t i = 0; i < kCount; ++i) out.texts[i] = KeyText(keys_[i], layout);
    return out;
  }

  // The members but the one keyed `left_out`, in bytewise order of their keys: the order of a canonical text.
  // `Size` is how many that leaves; a `Size` that does not match does not compile.
  template <std::size_t Size>
  consteval std::array<Member, Size> bytewise(std::string_view left_out = {}) const {
    std::array<Member, Size> out{};
    std::size_t n = 0;
    for (const Member member : written()) {
      if ((*this)[member] == left_out) continue;
      if (n == Size) detail::key_list_does_not_fit_its_members();
      out[n++] = member;
    }
    if (n != Size) detail::key_list_does_not_fit_its_members();
    for (std::size_t i = 1; i < Size; ++i) {
      for (std::size_t j = i; j > 0 && (*this)[out[j]] < (*this)[out[j - 1]]; --j) std::swap(out[j], out[j - 1]);
    }
    return out;
  }

 private:
  std::array<std::string_view, kCount> keys_;
};

// The field table of a record whose members are each read and written by their type's own reader and writer
// (Fields::field): one row per member in written order, `visit(member, add)` handing `add` the member's pointer.
template <class T, class Member, Member Last, class Visit>
Fields<T> fields_of(std::string name, const MemberKeys<Member, Last>& keys, const Visit& visit) {
  Fields<T> table(std::move(name));
  for (const Member member : keys.written()) {
    visit(member, [&](auto field) { table.field(std::string(keys[member]), field); });
  }
  return table;
}

}  // namespace qm::json
