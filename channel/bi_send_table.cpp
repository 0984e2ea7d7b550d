#include "channel/detail/bi_send_table.h"

#include <cstdlib>

#include "base/syslog.h"
#include "channel/channel_log_impl.h"

namespace vz::detail {

BISendTable::~BISendTable() { Clear(); }

// The buffer comes from malloc and the record from new, so each has its own way of being freed.
void BISendTable::Free(tagsenddata* rec) {
    free(rec->data);
    delete rec;
}

unsigned BISendTable::Add(unsigned char* data, unsigned len, unsigned tries, unsigned interval_ms,
                          bool notify) {
    // The due time starts at 0, so the first pass finds the record due whatever the clock says.
    auto* rec = new tagsenddata{data, len, tries, interval_ms, 0, notify};
    CVZAutolock lock(m_lock);
    // After a wrap the counter skips 0 and cookies whose packets are still queued.
    do {
        ++m_uCookie;
    } while (m_uCookie == 0 || m_map.find(m_uCookie) != m_map.end());
    m_map.insert(m_uCookie, rec);
    return m_uCookie;
}

bool BISendTable::Cancel(unsigned cookie) {
    tagsenddata* rec = nullptr;
    {
        CVZAutolock lock(m_lock);
        auto it = m_map.find(cookie);
        if (it == m_map.end()) return false;
        rec = it->second;
        m_map.erase(it);
    }
    Free(rec);
    return true;
}

std::vector<unsigned> BISendTable::Clear() {
    std::vector<unsigned> cookies;
    CMapCookie2SendData old;
    {
        CVZAutolock lock(m_lock);
        // The swap empties the table in one step; the records are then freed without holding up
        // other threads.
        old.swap(m_map);
    }
    for (auto& kv : old) {
        if (kv.second->notify) cookies.push_back(kv.first);
        Free(kv.second);
    }
    return cookies;
}

bool BISendTable::Empty() {
    CVZAutolock lock(m_lock);
    return m_map.empty();
}

size_t BISendTable::Size() {
    CVZAutolock lock(m_lock);
    return m_map.size();
}

bool BISendTable::AnyDue(uint64_t now) {
    CVZAutolock lock(m_lock);
    for (auto& kv : m_map)
        if (kv.second->next <= now) return true;
    return false;
}

void BISendTable::SetCookieCounter(uint32_t value) {
    CVZAutolock lock(m_lock);
    m_uCookie = value;
}

BISendTable::PassResult BISendTable::Pass(uint64_t now, const SendFn& send) {
    PassResult result;
    CVZAutolock lock(m_lock);
    for (auto it = m_map.begin(); it != m_map.end();) {
        tagsenddata* rec = it->second;
        if (rec->next > now) {
            ++it;
            continue;
        }
        if (rec->tries == 0) {
            if (rec->notify) {
                CHANNEL_LOG(NOTICE, m_szTag, "TimeOut,TryCount[%u] Next Time[%u]", 0u,
                            static_cast<unsigned>(rec->next));
                result.timed_out.push_back(it->first);
            }
            auto gone = it++;
            m_map.erase(gone);
            Free(rec);
            continue;
        }
        const bool ok = send(rec->data, rec->len);
        // A refused send uses its try all the same.
        --rec->tries;
        rec->next = now + rec->interval;
        ++it;
        if (!ok) {
            result.refused = true;
            break;
        }
    }
    for (auto& kv : m_map) {
        const uint64_t due = kv.second->next < now ? now : kv.second->next;
        if (result.next_due == 0 || due < result.next_due) result.next_due = due;
    }
    return result;
}

}  // namespace vz::detail
