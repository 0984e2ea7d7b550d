// The send table shared by the BI channels: queued packets keyed by cookie, each with its
// retry budget and the tick (milliseconds of vz_gettickcount) before which it is not sent
// again. The table has its own lock; the channel's sink is never called while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/sync.h"
#include "base/vzstl_map.h"

// One queued packet.
struct tagsenddata {
    unsigned char* data;  // taken over from SendData; freed with free
    uint32_t len;
    uint32_t tries;     // sends left
    uint32_t interval;  // milliseconds between sends
    uint64_t next;      // tick before which the packet is not sent again; 0 at first
    bool notify;        // report a time-out when the budget is spent
};

typedef vzstl::map<uint32_t, tagsenddata*> CMapCookie2SendData;

namespace vz::detail {

class BISendTable {
public:
    // Result of one send pass.
    struct PassResult {
        std::vector<unsigned> timed_out;  // cookies with notify whose budget was spent
        bool refused = false;             // the walk stopped at a refused send
        uint64_t next_due = 0;            // earliest tick a remaining record is due (0: none)
    };
    // Sends one packet; true when the transport took it.
    using SendFn = std::function<bool(const unsigned char* data, unsigned len)>;

    explicit BISendTable(const char* log_tag) : m_szTag(log_tag) {}
    ~BISendTable();
    BISendTable(const BISendTable&) = delete;
    BISendTable& operator=(const BISendTable&) = delete;

    // Any thread. Stores the record; returns its cookie: the counter's next value, skipping 0
    // and cookies still queued.
    unsigned Add(unsigned char* data, unsigned len, unsigned tries, unsigned interval_ms,
                 bool notify);
    // Any thread. Frees the record; true when it existed.
    bool Cancel(unsigned cookie);
    // Any thread. Frees every record; returns the cookies with notify, in cookie order.
    std::vector<unsigned> Clear();
    bool Empty();
    size_t Size();
    // Whether some record is due at now.
    bool AnyDue(uint64_t now);
    // One pass in cookie order at tick now (the send function runs under the table lock, so
    // it must not call a sink): records not yet due are skipped; a due record without tries
    // left is removed (collected when it has notify); a due record with tries is sent, uses a
    // try and is due again interval_ms later; a refused send stops the walk.
    PassResult Pass(uint64_t now, const SendFn& send);
    // For tests: the counter, to check its wrap.
    void SetCookieCounter(uint32_t value);

private:
    static void Free(tagsenddata* rec);

    const char* m_szTag;
    CVZLock m_lock;
    CMapCookie2SendData m_map;
    uint32_t m_uCookie = 0;
};

}  // namespace vz::detail
