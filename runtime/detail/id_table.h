// An id -> pointer table for the task queues: open addressing with linear probing and
// backward-shift deletion, so inserting and erasing allocate nothing (the table only grows or
// shrinks by rehashing). Keys are scattered by Fibonacci hashing: ids are handed out in
// sequence, and an identity hash would pack the pending ids into one long run that every
// deletion has to walk. Key 0 marks an empty slot (0 is never a task id). Not thread-safe:
// the task's queue lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vz::detail {

template <class T>
class IdTable {
public:
    IdTable() { Rehash(kMinCapacity); }

    size_t size() const { return m_size; }

    T* find(uint32_t id) const {
        for (size_t i = Home(id);; i = (i + 1) & m_mask) {
            if (m_slots[i].key == id) return m_slots[i].value;
            if (m_slots[i].key == 0) return nullptr;
        }
    }

    // id must be non-zero and absent.
    void insert(uint32_t id, T* value) {
        if ((m_size + 1) * 2 > m_slots.size()) Rehash(m_slots.size() * 2);
        Place(id, value);
        ++m_size;
    }

    bool erase(uint32_t id) {
        size_t i = Home(id);
        for (;; i = (i + 1) & m_mask) {
            if (m_slots[i].key == id) break;
            if (m_slots[i].key == 0) return false;
        }
        // Move back every later entry of the run that may no longer be reachable.
        for (size_t j = (i + 1) & m_mask; m_slots[j].key != 0; j = (j + 1) & m_mask) {
            size_t home = Home(m_slots[j].key);
            bool stays = (j > i) ? (home > i && home <= j) : (home > i || home <= j);
            if (!stays) {
                m_slots[i] = m_slots[j];
                i = j;
            }
        }
        m_slots[i] = Slot{};
        --m_size;
        if (m_slots.size() > kShrinkAbove && m_size * 8 < m_slots.size())
            Rehash(m_slots.size() / 2);
        return true;
    }

    void clear() {
        m_slots.clear();
        m_size = 0;
        Rehash(kMinCapacity);
    }

private:
    struct Slot {
        uint32_t key = 0;
        T* value = nullptr;
    };
    static constexpr size_t kMinCapacity = 64;
    static constexpr size_t kShrinkAbove = 4096;

    size_t Home(uint32_t id) const {
        return static_cast<size_t>((uint64_t(id) * 0x9E3779B97F4A7C15ull) >> m_shift);
    }
    void Place(uint32_t id, T* value) {
        size_t i = Home(id);
        while (m_slots[i].key != 0) i = (i + 1) & m_mask;
        m_slots[i] = Slot{id, value};
    }
    void Rehash(size_t capacity) {
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(capacity, Slot{});
        m_mask = capacity - 1;
        m_shift = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --m_shift;
        for (const Slot& s : old)
            if (s.key != 0) Place(s.key, s.value);
    }

    std::vector<Slot> m_slots;
    size_t m_mask = 0;
    unsigned m_shift = 64;
    size_t m_size = 0;
};

}  // namespace vz::detail
