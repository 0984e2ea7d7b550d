// CVZDeferredRelease: objects that finished inside their own callback, kept until that
// callback has returned.
//
// A socket object (or a connector, a relay, a channel) that reports its end calls its sink
// and then returns through its own code; the sink must therefore not delete it there. The
// sink hands it to a CVZDeferredRelease instead, and frees what it holds at a point where no
// such callback is running: before its next piece of work (a new request, a new attempt, a
// timer), in its own Stop/Close, and at the latest when the holder itself is destroyed.
//
//   m_oDeferred.Later(std::move(m_pCnn));     // inside m_pCnn's OnConnected
//   ...
//   m_oDeferred.ReleaseNow();                 // on the next task event
//
// Objects are destroyed in the order they were handed over. Thread rule: the owner's thread
// only (the objects held belong to that task and are destroyed there).
#pragma once

#include <memory>
#include <utility>
#include <vector>

namespace vz {

class CVZDeferredRelease {
public:
    CVZDeferredRelease() = default;
    ~CVZDeferredRelease() { ReleaseNow(); }
    CVZDeferredRelease(const CVZDeferredRelease&) = delete;
    CVZDeferredRelease& operator=(const CVZDeferredRelease&) = delete;

    // Keeps p (null is ignored) until the next ReleaseNow.
    template <class T>
    void Later(std::unique_ptr<T> p) {
        if (!p) return;
        Hold(Held(p.release(), &Destroy<T>));
    }
    template <class T>
    void Later(T* p) {
        Later(std::unique_ptr<T>(p));
    }

    // Destroys everything held. An object whose destructor hands over another one is safe:
    // the newcomer is destroyed in the same call.
    void ReleaseNow() {
        while (!m_vecHeld.empty()) {
            std::vector<Held> batch;
            batch.swap(m_vecHeld);
            for (Held& h : batch) h.second(h.first);
        }
    }

    bool Empty() const { return m_vecHeld.empty(); }

private:
    using Held = std::pair<void*, void (*)(void*)>;
    void Hold(Held h) { m_vecHeld.push_back(h); }
    template <class T>
    static void Destroy(void* p) {
        delete static_cast<T*>(p);
    }

    std::vector<Held> m_vecHeld;
};

}  // namespace vz
