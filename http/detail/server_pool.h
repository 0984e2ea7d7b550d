// The embedded HTTP server's worker threads and channel pool.
//
// CHttpServerTask is a worker task thread ("HttpServerTask%02d") with a count of the open
// channels that use it; the server picks the least-loaded one for each new connection.
//
// CHttpServerChannelPool keeps every live channel by id in one of three maps: waiting
// (accepted, not yet taken on by a caller), working (a caller accepted it; its CHttpNotify)
// and ending (removed from service). A sweep every 1000 ms closes channels that stayed too
// long (ending 15 s, waiting 8 s) and destroys closed ones 5 s after they entered their map;
// the destruction is queued to the channel's own worker task, where all its socket and timer
// work runs. Log tag "HttpSvrChnPool".
//
// Thread rule: the pool is used on the server task only (its timer fires there).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>

#include "base/strutf8.h"
#include "http/httpserver.h"
#include "runtime/task.h"
#include "runtime/timer.h"

class CHttpServerChannel;

class CHttpServerTask : public CVZTaskIO {
public:
    explicit CHttpServerTask(const char* name) : CVZTaskIO(name) {}
    // Any thread.
    int GetUserCount() const { return m_nUserCount.load(std::memory_order_acquire); }
    void AddUser() { m_nUserCount.fetch_add(1, std::memory_order_acq_rel); }
    void RemoveUser() { m_nUserCount.fetch_sub(1, std::memory_order_acq_rel); }
    // Any thread: busy answers (503) still open on this worker; they do not count as users
    // but take pump registrations while they last.
    int GetBusyCount() const { return m_nBusyCount.load(std::memory_order_acquire); }
    void AddBusy() { m_nBusyCount.fetch_add(1, std::memory_order_acq_rel); }
    void RemoveBusy() { m_nBusyCount.fetch_sub(1, std::memory_order_acq_rel); }

private:
    std::atomic<int> m_nUserCount{0};
    std::atomic<int> m_nBusyCount{0};
};

class CHttpServerChannelPool : public CVZTimer {
public:
    // Limits of the sweep, in milliseconds.
    static constexpr uint64_t kWaitingLimitMs = 8000;
    static constexpr uint64_t kEndingLimitMs = 15000;
    static constexpr uint64_t kDestroyDelayMs = 5000;
    static constexpr unsigned kSweepIntervalMs = 1000;

    // Server task only: binds the sweep timer to task and starts it.
    explicit CHttpServerChannelPool(CVZTaskBase* task);
    // Server task only: queues the destruction of every channel still held.
    ~CHttpServerChannelPool() override;

    // The channel enters waiting (the pool owns it from now on); peer is its peer address.
    void Add(CHttpServerChannel* channel, const vz::strutf8& peer = vz::strutf8());
    // Open (not yet closed) channels whose peer address is peer; forgets the peer's closed
    // ones, so the count costs no more than the peer's own connections.
    uint32_t CountOpenFrom(const vz::strutf8& peer);
    // Leaves waiting and ending, enters working with notify (an existing entry takes the new
    // notify).
    void SetWorking(uint64_t id, CHttpNotify* notify);
    // In any of the three maps.
    bool IsExist(uint64_t id) const;
    // The channel while it is in waiting or working (a caller may still act on it), else
    // null: after its completion an id is dead, late calls for it find nothing.
    CHttpServerChannel* Find(uint64_t id) const;
    // Its notify from working, or null.
    CHttpNotify* GetNotify(uint64_t id) const;
    // Leaves waiting and working, enters ending with the current time.
    void Remove(uint64_t id);
    // A kept-alive connection's channel serves its next exchange under newId: oldId is
    // forgotten (late calls for it find nothing) and newId enters waiting.
    void Rekey(uint64_t oldId, uint64_t newId);

    // An open channel that holds a worker's place without using it, or null: first one whose
    // exchange is over (draining), then one without a complete head after headMs, then a
    // transfer that moved no byte for idleMs; the oldest of its kind. Its entry time is set
    // to now, so a channel closed for it still lives 5 s.
    CHttpServerChannel* TakeStalled(uint64_t now, uint64_t headMs, uint64_t idleMs);

    size_t WaitingCount() const { return m_mapWaiting.size(); }
    size_t WorkingCount() const { return m_mapWorking.size(); }
    size_t EndingCount() const { return m_mapEnding.size(); }
    size_t LiveCount() const { return m_mapChannels.size(); }

    void OnTimer(unsigned int id) override;
    // One sweep at tick now (the timer calls it with the current tick; tests may call it).
    void Sweep(uint64_t now);

private:
    void SweepMap(std::map<uint64_t, uint64_t>& map, uint64_t limitMs, uint64_t now);
    void Destroy(uint64_t id);

    std::map<uint64_t, CHttpServerChannel*> m_mapChannels;
    std::map<uint64_t, vz::strutf8> m_mapPeer;               // id -> peer address
    std::map<vz::strutf8, std::set<uint64_t>> m_mapPeerIds;  // peer -> ids not seen closed
    std::map<uint64_t, uint64_t> m_mapWaiting;               // id -> entry tick (ms)
    std::map<uint64_t, CHttpNotify*> m_mapWorking;
    std::map<uint64_t, uint64_t> m_mapEnding;  // id -> entry tick (ms)
};
