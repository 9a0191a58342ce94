#include "commonlib/log/module_table.h"

#include <functional>

namespace {

constexpr size_t kFirstCapacity = 16;

}  // namespace

ModuleTable::Index::Index(size_t capacity)
    : mask(capacity - 1), slots(std::make_unique<std::atomic<Entry*>[]>(capacity)) {
    for (size_t i = 0; i < capacity; ++i) {
        slots[i].store(nullptr, std::memory_order_relaxed);
    }
}

ModuleTable::ModuleTable() {
    m_indexes.push_back(std::make_unique<Index>(kFirstCapacity));
    m_index.store(m_indexes.back().get(), std::memory_order_release);
}

ModuleTable::~ModuleTable() = default;

uint64_t ModuleTable::Pack(Log log) {
    return (static_cast<uint64_t>(static_cast<uint32_t>(log.handle)) << 32) | log.level;
}

ModuleTable::Log ModuleTable::Unpack(uint64_t state) {
    return Log{static_cast<int32_t>(static_cast<uint32_t>(state >> 32)), static_cast<uint32_t>(state)};
}

ModuleTable::Entry* ModuleTable::Lookup(std::string_view name, size_t hash) const {
    const Index* index = m_index.load(std::memory_order_acquire);
    for (size_t i = hash & index->mask;; i = (i + 1) & index->mask) {
        Entry* entry = index->slots[i].load(std::memory_order_acquire);
        if (entry == nullptr) {
            return nullptr;
        }
        if (entry->hash == hash && entry->name == name) {
            return entry;
        }
    }
}

void ModuleTable::Insert(Index& index, Entry* entry) {
    size_t i = entry->hash & index.mask;
    while (index.slots[i].load(std::memory_order_relaxed) != nullptr) {
        i = (i + 1) & index.mask;
    }
    // Publishes the entry's name and hash along with it.
    index.slots[i].store(entry, std::memory_order_release);
}

ModuleTable::Log ModuleTable::Find(std::string_view name) const {
    const Entry* entry = Lookup(name, std::hash<std::string_view>{}(name));
    return entry == nullptr ? Log{} : Unpack(entry->state.load(std::memory_order_acquire));
}

ModuleTable::Log ModuleTable::Set(std::string_view name, Log log) {
    const size_t hash = std::hash<std::string_view>{}(name);
    if (Entry* entry = Lookup(name, hash)) {
        return Unpack(entry->state.exchange(Pack(log), std::memory_order_acq_rel));
    }
    // Reserved first, so that nothing below can fail half way.
    m_entries.reserve(m_entries.size() + 1);
    auto entry = std::make_unique<Entry>(name, hash, Pack(log));
    Index* index = m_index.load(std::memory_order_relaxed);
    if ((m_entries.size() + 1) * 2 > index->mask + 1) {
        m_indexes.reserve(m_indexes.size() + 1);
        auto bigger = std::make_unique<Index>((index->mask + 1) * 2);
        for (const auto& e : m_entries) {
            Insert(*bigger, e.get());
        }
        index = bigger.get();
        m_indexes.push_back(std::move(bigger));
        m_index.store(index, std::memory_order_release);
    }
    Insert(*index, entry.get());
    m_entries.push_back(std::move(entry));
    return Log{};
}

ModuleTable::Log ModuleTable::Clear(std::string_view name) {
    Entry* entry = Lookup(name, std::hash<std::string_view>{}(name));
    return entry == nullptr ? Log{} : Unpack(entry->state.exchange(Pack(Log{}), std::memory_order_acq_rel));
}

void ModuleTable::SetLevel(std::string_view name, int32_t handle, uint32_t level) {
    Entry* entry = Lookup(name, std::hash<std::string_view>{}(name));
    if (entry != nullptr && Unpack(entry->state.load(std::memory_order_relaxed)).handle == handle) {
        entry->state.store(Pack(Log{handle, level}), std::memory_order_release);
    }
}

void ModuleTable::ClearAll() {
    for (const auto& entry : m_entries) {
        entry->state.store(Pack(Log{}), std::memory_order_release);
    }
}
