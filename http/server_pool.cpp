// Channel pool of the embedded HTTP server (see server_pool.h).
#include "http/detail/server_pool.h"

#include <cstdint>
#include <vector>

#include "base/vztime.h"
#include "http/detail/server_channel.h"
#include "http/http_log_impl.h"
#include "runtime/task_call.h"

namespace {
// Holds the server's channels by id and tracks each exchange as waiting, working or ending in
// three maps. Add and Rekey enter an id as waiting, SetWorking moves it to working and Remove to
// ending. A timer sweeps the waiting and ending maps, closes channels that stay too long and
// destroys closed ones after a delay. Two further maps tie ids to peer addresses, so that open
// connections can be counted per address. Nothing here takes a lock, so calls must not overlap
// with each other or with the timer.
const char kTag[] = "HttpSvrChnPool";

// Destroys channel on its worker task, where its socket, timer and queued calls live.
void QueueDestroy(CHttpServerChannel* channel) {
    CVZTaskBase* task = channel->GetTask();
    if (CVZTaskBase::GetCurrentTask() == task) {
        delete channel;
        return;
    }
    // If the task refuses the call, the channel stays allocated. Deleting it on this thread could
    // collide with work its own task is still doing on it.
    if (vz::task_post_fn(task, nullptr, [channel] { delete channel; }) == 0) {
        HTTP_LOG(ERROR, kTag, "Id [%llu] destroy not queued, channel kept",
                 static_cast<unsigned long long>(channel->GetId()));
    }
}
}  // namespace

CHttpServerChannelPool::CHttpServerChannelPool(CVZTaskBase* task) : CVZTimer(0, task) {
    SetTimer(0, kSweepIntervalMs);
}

CHttpServerChannelPool::~CHttpServerChannelPool() {
    // The timer goes first, so that no sweep runs over maps being emptied.
    KillTimer(VZ_TIMER_ALL);
    for (auto& entry : m_mapChannels) QueueDestroy(entry.second);
    m_mapChannels.clear();
}

// The pool owns the channel from here on and deletes it through QueueDestroy. A channel with an
// empty peer is kept but never appears in CountOpenFrom.
void CHttpServerChannelPool::Add(CHttpServerChannel* channel, const vz::strutf8& peer) {
    if (channel == nullptr) return;
    m_mapChannels[channel->GetId()] = channel;
    m_mapWaiting[channel->GetId()] = vz_gettickcount();
    if (!peer.empty()) {
        m_mapPeer[channel->GetId()] = peer;
        m_mapPeerIds[peer].insert(channel->GetId());
    }
}

// Counts and tidies in one pass: ids whose channel is closed or gone are dropped from the
// address's set. With ids 4, 7 and 9 and channel 7 closed, it returns 2 and leaves 4 and 9. A
// closed channel still awaiting destruction therefore takes up none of its address's count.
uint32_t CHttpServerChannelPool::CountOpenFrom(const vz::strutf8& peer) {
    auto ids = m_mapPeerIds.find(peer);
    if (ids == m_mapPeerIds.end()) return 0;
    uint32_t n = 0;
    for (auto id = ids->second.begin(); id != ids->second.end();) {
        auto it = m_mapChannels.find(*id);
        if (it == m_mapChannels.end() || it->second->IsClosed()) {
            id = ids->second.erase(id);
        } else {
            ++n;
            ++id;
        }
    }
    // Without this, the map would keep an empty set for addresses that have no open connection
    // left.
    if (ids->second.empty()) m_mapPeerIds.erase(ids);
    return n;
}

void CHttpServerChannelPool::SetWorking(uint64_t id, CHttpNotify* notify) {
    // A late report about a destroyed channel must not create a working entry, since the sweep
    // does not visit that map.
    if (m_mapChannels.find(id) == m_mapChannels.end()) return;
    m_mapWaiting.erase(id);
    m_mapEnding.erase(id);
    m_mapWorking[id] = notify;
    HTTP_LOG(DEBUG, kTag, "Working Chn Count[%u]", static_cast<unsigned>(m_mapWorking.size()));
}

// Includes ending ids, which Find refuses: such a channel is still known but is no longer handed
// out.
bool CHttpServerChannelPool::IsExist(uint64_t id) const {
    return m_mapWaiting.count(id) != 0 || m_mapWorking.count(id) != 0 || m_mapEnding.count(id) != 0;
}

CHttpServerChannel* CHttpServerChannelPool::Find(uint64_t id) const {
    if (m_mapWaiting.count(id) == 0 && m_mapWorking.count(id) == 0) return nullptr;
    auto it = m_mapChannels.find(id);
    return it == m_mapChannels.end() ? nullptr : it->second;
}

// Gives null as soon as the id has left the working state, even if its channel still exists.
CHttpNotify* CHttpServerChannelPool::GetNotify(uint64_t id) const {
    auto it = m_mapWorking.find(id);
    return it == m_mapWorking.end() ? nullptr : it->second;
}

// Only changes the state; the channel stays in m_mapChannels until the sweep destroys it. The tick
// stored here starts the sweep's clock, and a repeated call restarts it.
void CHttpServerChannelPool::Remove(uint64_t id) {
    if (m_mapChannels.find(id) == m_mapChannels.end()) return;
    m_mapWaiting.erase(id);
    m_mapWorking.erase(id);
    HTTP_LOG(DEBUG, kTag, "Working Chn Count[%u]", static_cast<unsigned>(m_mapWorking.size()));
    m_mapEnding[id] = vz_gettickcount();
}

// The same channel object goes on under a new id and starts again as waiting with a fresh tick.
// All maps must follow, or the old id would linger as a state without a channel.
void CHttpServerChannelPool::Rekey(uint64_t oldId, uint64_t newId) {
    auto it = m_mapChannels.find(oldId);
    if (it == m_mapChannels.end()) return;
    CHttpServerChannel* channel = it->second;
    m_mapChannels.erase(it);
    m_mapWaiting.erase(oldId);
    m_mapWorking.erase(oldId);
    m_mapEnding.erase(oldId);
    m_mapChannels[newId] = channel;
    m_mapWaiting[newId] = vz_gettickcount();
    auto peer = m_mapPeer.find(oldId);
    if (peer != m_mapPeer.end()) {
        // This has to be a copy, because erasing the entry destroys the string it holds.
        vz::strutf8 address = peer->second;
        m_mapPeer.erase(peer);
        m_mapPeer[newId] = address;
        // Creates the set again if CountOpenFrom has dropped it in the meantime.
        std::set<uint64_t>& ids = m_mapPeerIds[address];
        ids.erase(oldId);
        ids.insert(newId);
    }
}

// Picks one open channel to give up, in three steps: the longest ending one, then a waiting one
// that has had no request head for headMs, then the working one idle longest, at least idleMs. It
// closes nothing itself and returns null when none qualifies.
CHttpServerChannel* CHttpServerChannelPool::TakeStalled(uint64_t now, uint64_t headMs,
                                                        uint64_t idleMs) {
    auto open = [&](uint64_t id) -> CHttpServerChannel* {
        auto it = m_mapChannels.find(id);
        // A busy answer holds no user's place: closing it frees none. An entry whose channel
        // already serves a later exchange of its kept-alive connection (the server task has
        // not yet heard of the hand-over) is not that channel's state: skip it.
        return it == m_mapChannels.end() || it->second->IsClosed() || it->second->IsBusyAnswer() ||
                       it->second->GetId() != id
                   ? nullptr
                   : it->second;
    };
    // A tick later than now counts as age 0; the plain unsigned difference would wrap to a huge
    // age.
    auto age = [now](uint64_t tick) { return now > tick ? now - tick : 0; };
    CHttpServerChannel* pick = nullptr;
    uint64_t oldest = UINT64_MAX;
    for (auto& e : m_mapEnding) {
        CHttpServerChannel* ch = open(e.first);
        if (ch && e.second < oldest) {
            pick = ch;
            oldest = e.second;
        }
    }
    if (!pick) {
        // The first that qualifies in id order is the oldest: ids grow with every accepted
        // connection and every kept-alive exchange, while the entry ticks arrive as the
        // workers report, out of order under load.
        for (auto& e : m_mapWaiting) {
            CHttpServerChannel* ch = open(e.first);
            // Idle by its own clock too: the entry time is when the server task learnt of
            // the exchange, which lags behind the connection under load.
            if (ch && !ch->HasHead() && age(e.second) >= headMs &&
                age(ch->LastActivity()) >= headMs) {
                pick = ch;
                break;
            }
        }
    }
    if (!pick) {
        for (auto& e : m_mapWorking) {
            CHttpServerChannel* ch = open(e.first);
            if (ch && age(ch->LastActivity()) >= idleMs && ch->LastActivity() < oldest) {
                pick = ch;
                oldest = ch->LastActivity();
            }
        }
    }
    if (!pick) return nullptr;
    const uint64_t id = pick->GetId();
    // The fresh tick lets the next call choose another channel. With ending ids 5 (tick 1000) and
    // 8 (tick 1200), a call at 2000 returns 5 and sets its tick to 2000, so the next call returns
    // 8 if it is still open.
    if (m_mapWaiting.count(id)) m_mapWaiting[id] = now;
    if (m_mapEnding.count(id)) m_mapEnding[id] = now;
    return pick;
}

void CHttpServerChannelPool::OnTimer(unsigned int id) {
    if (id == 0) Sweep(vz_gettickcount());
}

void CHttpServerChannelPool::Sweep(uint64_t now) {
    SweepMap(m_mapEnding, kEndingLimitMs, now);
    SweepMap(m_mapWaiting, kWaitingLimitMs, now);
}

// Works in two stages. With a limit of 1000 and a tick of 5000, an open channel is told to close
// at 6001 and its tick becomes 6001. Once it is closed and more than kDestroyDelayMs has passed
// since then, it is destroyed. A channel that closed by itself is measured from its original tick.
void CHttpServerChannelPool::SweepMap(std::map<uint64_t, uint64_t>& map, uint64_t limitMs,
                                      uint64_t now) {
    // Ids are collected first, because Destroy erases from the map this loop is walking.
    std::vector<uint64_t> doomed;
    for (auto& entry : map) {
        auto it = m_mapChannels.find(entry.first);
        if (it == m_mapChannels.end()) {
            doomed.push_back(entry.first);
            continue;
        }
        CHttpServerChannel* channel = it->second;
        const uint64_t age = now > entry.second ? now - entry.second : 0;
        if (!channel->IsClosed()) {
            if (age > limitMs) {
                channel->Close(entry.first, 1);  // queued to its worker; destroyed later
                entry.second = now;
            }
        } else if (age > kDestroyDelayMs) {
            doomed.push_back(entry.first);
        }
    }
    for (uint64_t id : doomed) {
        map.erase(id);
        Destroy(id);
    }
}

void CHttpServerChannelPool::Destroy(uint64_t id) {
    m_mapWaiting.erase(id);
    m_mapWorking.erase(id);
    m_mapEnding.erase(id);
    auto it = m_mapChannels.find(id);
    if (it == m_mapChannels.end()) return;
    CHttpServerChannel* channel = it->second;
    m_mapChannels.erase(it);
    auto peer = m_mapPeer.find(id);
    if (peer != m_mapPeer.end()) {
        auto ids = m_mapPeerIds.find(peer->second);
        // The set may be missing already, since CountOpenFrom drops sets that have run empty.
        if (ids != m_mapPeerIds.end()) {
            ids->second.erase(id);
            if (ids->second.empty()) m_mapPeerIds.erase(ids);
        }
        m_mapPeer.erase(peer);
    }
    // Comes last, when no map leads to the channel any more: its worker may delete it at once.
    QueueDestroy(channel);
}
