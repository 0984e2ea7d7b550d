// The file-event pump: the readiness multiplexer under every task thread.
//
// A pump keeps at most 63 registrations, sorted by socket. Each registration names the event
// bits it still wants (interest), the bits that stay wanted after they fired (persist; 0 for a
// one-shot registration), a callback, an optional on-remove callback, a context pointer and an
// optional deadline. One call of vzfe_loop2 waits (poll(2), so descriptor values above 1023 are
// fine) for readiness, a deadline or a wake-up and dispatches the callbacks.
//
// Event bits (shared with the socket objects):
//   1 time-out  (the registration's deadline passed)
//   2 readable  (also: the peer hung up)
//   4 writable
//   8 error     (an error is pending on the socket, or the descriptor is no longer valid)
// A delivered time-out or error ends the registration: its interest becomes 0, the callback
// runs, then the entry is removed and its on-remove runs. A delivered read or write bit is
// cleared from the interest unless it is in persist; an entry left without interest after its
// callback is removed the same way.
//
// Callbacks may add, set, unset or remove registrations (their own included) while the pump
// dispatches. A registration removed and added again under the same socket value during one
// pass never receives the old pass's events (each registration carries a sequence number).
// Always unregister a socket before closing it: the system reuses descriptor numbers at once.
// A pump is never freed from inside one of its own callbacks.
//
// Results: 0 for success or an errno-style code that is also stored in errno
// (9 not found, 12 table full, 17 already registered, 22 invalid argument).
//
// Thread rule: a pump is used by one thread at a time (its task thread); only vzfe_signal may
// be called from any thread. Repeated signals before the pump wakes leave one wake-up pending.
#pragma once

#include <cstdint>

#include "exports/vzkit_export.h"

class CRefCount;

enum {
    VZFE_TIMEOUT = 1,
    VZFE_READ = 2,
    VZFE_WRITE = 4,
    VZFE_ERROR = 8,
};

// Registrations per pump (the wake-up descriptor makes 64 descriptors per wait).
#define VZFE_MAX_REGISTRATIONS 63

// An opaque pump.
typedef struct tag_vzfe vzfe_t;

// callback(pump, socket, delivered events, context)
typedef void (*vzfe_callback_t)(vzfe_t* fe, int socket, int events, void* context);
// onremove(pump, socket, context): runs after the registration left the table.
typedef void (*vzfe_onremove_t)(vzfe_t* fe, int socket, void* context);

extern "C" {

// Allocates a pump with its wake-up descriptor; null on failure (logged).
VZ_API vzfe_t* vzfe_alloc(void);
// Closes the wake-up descriptor, empties the table without callbacks and frees the pump.
VZ_API void vzfe_free(vzfe_t* fe);
// Empties the table without callbacks (no on-remove either).
VZ_API void vzfe_clearup(vzfe_t* fe);
// Number of registrations.
VZ_API int vzfe_fdsize(vzfe_t* fe);

// Registers socket with interest events (bits 2|4) of which persist stay after firing.
// 22 for events 0 or a negative socket, 17 when the socket is registered, 12 when 63 are.
VZ_API int vzfe_add(vzfe_t* fe, int socket, int events, int persist, vzfe_callback_t callback,
                    void* context, vzfe_onremove_t onremove);
// One-shot registration (persist 0); timeoutMs != 0 sets the deadline now + timeoutMs, after
// which the callback receives 1. Same results as vzfe_add.
VZ_API int vzfe_addonce(vzfe_t* fe, int socket, int events, vzfe_callback_t callback, void* context,
                        unsigned int timeoutMs, vzfe_onremove_t onremove);
// 1 when socket is registered.
VZ_API int vzfe_is_added(vzfe_t* fe, int socket);
// ORs events into the interest; 9 for an unknown socket.
VZ_API int vzfe_set(vzfe_t* fe, int socket, int events);
// Clears events from the interest; with no interest left the entry is removed and its
// on-remove runs (before this returns). 9 for an unknown socket.
VZ_API int vzfe_unset(vzfe_t* fe, int socket, int events);

// Wakes the pump from any thread. 22 for null.
VZ_API int vzfe_signal(vzfe_t* fe);

// One wait-and-dispatch pass of at most timeoutMs (negative: no limit; shortened to the
// earliest deadline). Returns the number of registrations dispatched (0 after a time-out, a
// wake-up or an error); -1 with errno 22 for null.
VZ_API int vzfe_loop2(vzfe_t* fe, int timeoutMs);
// vzfe_loop2(fe, 10).
VZ_API int vzfe_loop(vzfe_t* fe);

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// CFEventPump: one owned pump whose registrations keep a counted object alive.

class CFEventPump;

// function(object, pump, socket, events), on the pump's thread.
typedef void (*CFECallbackFunc)(CRefCount* object, CFEventPump* pump, int socket, int events);

// Wraps the function a CFEventPump registration calls.
struct CFECallbackWraper {
    CFECallbackWraper(CFECallbackFunc func = nullptr) : m_pfnCallback(func) {}  // NOLINT
    CFECallbackFunc m_pfnCallback;
};

// Thread rule: owner thread only, except Signal (any thread).
class VZ_API CFEventPump {
public:
    CFEventPump();
    // Frees the pump; registrations left are dropped and their objects released.
    virtual ~CFEventPump();
    CFEventPump(const CFEventPump&) = delete;
    CFEventPump& operator=(const CFEventPump&) = delete;

    // Register socket; object is referenced while the registration exists and released after
    // it is removed. False (object not kept) when the pump refuses it or the function is null.
    bool Add(int socket, int events, int persist, CFECallbackWraper callback, CRefCount* object);
    bool AddOnce(int socket, int events, CFECallbackWraper callback, CRefCount* object,
                 unsigned int timeoutMs);
    bool Set(int socket, int events);
    bool Unset(int socket, int events);
    bool IsAdded(int socket);
    int Size();

    // vzfe_loop2 on the owned pump.
    int Loop(int timeoutMs);
    // Any thread.
    bool Signal();

    // The raw pump (null when allocation failed).
    vzfe_t* Handle() const { return m_pFe; }

private:
    vzfe_t* m_pFe;
};
