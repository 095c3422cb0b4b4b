#pragma once

#include <atomic>
#include <cmath>
#include <initializer_list>
#include <string>
#include <variant>
#include <vector>

#include "effects/dsp/ParameterTable.h"

namespace guitarfx {

// Integer settings are counts and choices: the nearest whole value of the limited one.
namespace parameter_storage {
inline void Store(std::atomic<int>& member, double value) {
    member.store(static_cast<int>(std::lround(value)), std::memory_order_relaxed);
}
inline void Store(RelaxedValue<int>& member, double value) { member.Store(static_cast<int>(std::lround(value))); }
inline void Store(int& member, double value) { member = static_cast<int>(std::lround(value)); }
inline double Load(const std::atomic<int>& member) { return member.load(std::memory_order_relaxed); }
inline double Load(const RelaxedValue<int>& member) { return member.Load(); }
inline double Load(const int& member) { return member; }
} // namespace parameter_storage

// A parameter table for an effect that keeps its settings in members of more than one type (float
// and double atomics, say): each row names its member whatever its type. Set, Get and the start
// values behave as in ParameterTable.
template <typename Owner, typename... Values>
class MixedParameterTable {
public:
    using Member = std::variant<Values Owner::*...>;
    struct Row {
        ParameterDescriptor descriptor;
        Member member;
    };

    MixedParameterTable(std::initializer_list<Row> tableRows) : rows(tableRows) {}

    const Row* Find(const std::string& key) const { return detail::FindParameterRow(rows, key); }

    // Stores the value limited to the row's range (below it, or not a number: the lower bound).
    const Row* Set(Owner& owner, const std::string& key, double value) const {
        const Row* row = Find(key);
        if (row != nullptr) {
            Store(owner, *row, ClampToRange(value, row->descriptor.min, row->descriptor.max));
        }
        return row;
    }

    double GetOr(const Owner& owner, const std::string& key, double fallback = 0.0) const {
        const Row* row = Find(key);
        if (row == nullptr) {
            return fallback;
        }
        return std::visit([&owner](auto member) { return parameter_storage::Load(owner.*member); }, row->member);
    }

    void ApplyDefaults(Owner& owner) const {
        for (const Row& row : rows) {
            Store(owner, row, row.descriptor.defaultValue);
        }
    }

    std::vector<ParameterDescriptor> Descriptors() const { return detail::DescriptorsOf(rows); }

private:
    static void Store(Owner& owner, const Row& row, double value) {
        std::visit([&owner, value](auto member) { parameter_storage::Store(owner.*member, value); }, row.member);
    }

    std::vector<Row> rows;
};

} // namespace guitarfx
