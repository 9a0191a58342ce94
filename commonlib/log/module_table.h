// Module name -> the module's log in the logging layer (handle and print
// level). Every module-log line looks its module up, and most lines of a
// busy host are dropped by that level test alone, so lookups take no lock
// and write nothing shared: readers on many threads do not slow each other.
// Writers are serialised by the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ModuleTable {
public:
    struct Log {
        int32_t handle = -1;  // -1: not registered
        uint32_t level = 0;   // the print level the logging layer holds for it
    };

    ModuleTable();
    ~ModuleTable();
    ModuleTable(const ModuleTable&) = delete;
    ModuleTable& operator=(const ModuleTable&) = delete;

    // Safe on any thread at any time, also while a writer runs.
    Log Find(std::string_view name) const;

    // The writers, one at a time. Set and Clear return what the module had.
    Log Set(std::string_view name, Log log);
    Log Clear(std::string_view name);
    // Changes the level only while the module still has that handle.
    void SetLevel(std::string_view name, int32_t handle, uint32_t level);
    void ClearAll();

private:
    // A name keeps its entry once it has been registered, also after it is
    // cleared, so a reader never meets a freed one.
    struct Entry {
        Entry(std::string_view n, size_t h, uint64_t s) : name(n), hash(h), state(s) {}
        std::string name;
        size_t hash;
        std::atomic<uint64_t> state;  // handle and level in one word
    };
    // Open addressing, at most half full; a full one is replaced by one of
    // twice the size, and the old one stays until the table goes, since a
    // reader may still be walking it.
    struct Index {
        explicit Index(size_t capacity);
        size_t mask;
        std::unique_ptr<std::atomic<Entry*>[]> slots;
    };

    static uint64_t Pack(Log log);
    static Log Unpack(uint64_t state);
    Entry* Lookup(std::string_view name, size_t hash) const;
    void Insert(Index& index, Entry* entry);

    std::atomic<Index*> m_index;
    std::vector<std::unique_ptr<Index>> m_indexes;
    std::vector<std::unique_ptr<Entry>> m_entries;
};
