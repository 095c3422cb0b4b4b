#pragma once

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

#include "effects/dsp/RelaxedValue.h"
#include "engine/EffectDefinition.h"
#include "engine/Numeric.h"

namespace guitarfx {

// How a table row reaches the member that holds its value. Settings the audio thread reads are
// atomics; settings kept in a hand-over group are plain fields of the group the message thread
// edits before it publishes the group.
namespace parameter_storage {
inline void Store(std::atomic<float>& member, double value) {
    member.store(static_cast<float>(value), std::memory_order_relaxed);
}
inline void Store(std::atomic<double>& member, double value) { member.store(value, std::memory_order_relaxed); }
inline void Store(RelaxedValue<float>& member, double value) { member.Store(static_cast<float>(value)); }
inline void Store(RelaxedValue<double>& member, double value) { member.Store(value); }
inline void Store(float& member, double value) { member = static_cast<float>(value); }
inline void Store(double& member, double value) { member = value; }

inline double Load(const std::atomic<float>& member) { return member.load(std::memory_order_relaxed); }
inline double Load(const std::atomic<double>& member) { return member.load(std::memory_order_relaxed); }
inline double Load(const RelaxedValue<float>& member) { return member.Load(); }
inline double Load(const RelaxedValue<double>& member) { return member.Load(); }
inline double Load(const float& member) { return member; }
inline double Load(const double& member) { return member; }
} // namespace parameter_storage

namespace detail {

template <typename Row>
const Row* FindParameterRow(const std::vector<Row>& rows, const std::string& key) {
    for (const Row& row : rows) {
        if (row.descriptor.key == key) {
            return &row;
        }
    }
    return nullptr;
}

template <typename Row>
std::vector<ParameterDescriptor> DescriptorsOf(const std::vector<Row>& rows) {
    std::vector<ParameterDescriptor> descriptors;
    descriptors.reserve(rows.size());
    for (const Row& row : rows) {
        descriptors.push_back(row.descriptor);
    }
    return descriptors;
}

} // namespace detail

// The parameters of one effect, each declared once: the row the page sees (key, name, default,
// range, unit, group) and the member of `Owner` that holds the value. The definition rows, the
// clamping setter, the getter and the members' start values all come from it, so a range cannot
// say one thing to the page and another to a stored preset.
//
// `Owner` is the effect itself, or the settings group it hands to the audio thread. Keys with
// extra behaviour (aliases, tempo sync, derived read-outs) stay hand-written beside the table.
// A table is built once, as a function-local static; Set and Get then allocate nothing.
template <typename Owner, typename Value>
class ParameterTable {
public:
    struct Row {
        ParameterDescriptor descriptor;
        Value Owner::*member;
    };

    ParameterTable(std::initializer_list<Row> tableRows) : rows(tableRows) {}

    const Row* Find(const std::string& key) const { return detail::FindParameterRow(rows, key); }

    // Stores the value limited to the row's range (below it, or not a number: the lower bound).
    // Returns the row that took it, or null for a key the table does not hold.
    const Row* Set(Owner& owner, const std::string& key, double value) const {
        const Row* row = Find(key);
        if (row != nullptr) {
            parameter_storage::Store(owner.*(row->member),
                                     ClampToRange(value, row->descriptor.min, row->descriptor.max));
        }
        return row;
    }

    // True, with the stored value, when the table holds the key.
    bool Get(const Owner& owner, const std::string& key, double& value) const {
        const Row* row = Find(key);
        if (row == nullptr) {
            return false;
        }
        value = parameter_storage::Load(owner.*(row->member));
        return true;
    }

    double GetOr(const Owner& owner, const std::string& key, double fallback = 0.0) const {
        double value = fallback;
        Get(owner, key, value);
        return value;
    }

    // Every member at its row's default: an effect's start values are the ones the page shows.
    void ApplyDefaults(Owner& owner) const {
        for (const Row& row : rows) {
            parameter_storage::Store(owner.*(row.member), row.descriptor.defaultValue);
        }
    }

    std::vector<ParameterDescriptor> Descriptors() const { return detail::DescriptorsOf(rows); }

    const std::vector<Row>& Rows() const { return rows; }

private:
    std::vector<Row> rows;
};

} // namespace guitarfx
