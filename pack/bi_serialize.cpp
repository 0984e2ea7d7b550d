// The object base, the memory serializer, the counted holder and the factory functions.
#include <cstring>
#include <new>

#include "pack/bi_bundler_impl.h"

namespace {

// Shared body of the querytype methods. It walks the null-terminated list and, on an exact
// case-sensitive match, stores self in out with one more reference, which the caller must Release.
// On a miss or a null argument out is not written.
bool answer(bi_object* self, const char* name, bi_object** out, const char* const* names) {
    if (!name || !out) return false;
    for (; *names; ++names) {
        if (std::strcmp(name, *names) == 0) {
            self->AddRef();
            *out = self;
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- bi_object ----

bi_object::~bi_object() = default;

bool bi_object::querytype(const char* name, bi_object** out) {
    static const char* const names[] = {"bi_object", nullptr};
    return answer(this, name, out, names);
}

// ---- bi_serialize_impl ----

bi_serialize_impl::bi_serialize_impl(unsigned char* buf, unsigned capacity)
    : m_pBuf(buf),
      m_pRead(buf),
      m_nCapacity(buf ? capacity : 0xFFFFFFFFu),
      m_nSize(0),
      m_nPos(0),
      m_nLimit(0),
      m_bReader(false) {}

// The constness of the pointer selects this reader form. A null p gives length 0, so a read of one
// byte or more fails.
bi_serialize_impl::bi_serialize_impl(const unsigned char* p, unsigned len)
    : m_pBuf(nullptr),
      m_pRead(p),
      m_nCapacity(0),
      m_nSize(p ? len : 0),
      m_nPos(0),
      m_nLimit(p ? len : 0),
      m_bReader(true) {}

bi_serialize_impl::~bi_serialize_impl() = default;

bool bi_serialize_impl::querytype(const char* name, bi_object** out) {
    static const char* const names[] = {"bi_object", "bi_serialize", "bi_serialize_impl", nullptr};
    return answer(this, name, out, names);
}

// With no buffer the capacity is 0xFFFFFFFF and bytes are merely counted, so a dry run yields the
// size to allocate; p may then be null.
bool bi_serialize_impl::write(const void* p, unsigned n) {
    if (m_bReader) return false;
    if (n == 0) return true;
    // Summed in 64 bits: position 0xFFFFFFF0 plus 0x20 would wrap to 0x10 in 32 bits and pass.
    if (uint64_t(m_nPos) + n > m_nCapacity) return false;
    if (m_pBuf) {
        if (!p) return false;
        std::memcpy(m_pBuf + m_nPos, p, n);
    }
    m_nPos += n;
    // Overwriting after setpos keeps the size: at size 10, setpos(2) and a 4-byte write give
    // position 6, size 10.
    if (m_nPos > m_nSize) m_nSize = m_nPos;
    // A write that stores or counts bytes also undoes a narrower setlimit.
    m_nLimit = m_nSize;
    return true;
}

bool bi_serialize_impl::read(void* p, unsigned n) {
    if (n == 0) return true;
    if (!m_pRead || n > getleft()) return false;
    // A null p skips n bytes.
    if (p) std::memcpy(p, m_pRead + m_nPos, n);
    m_nPos += n;
    return true;
}

bool bi_serialize_impl::setpos(unsigned pos) {
    if (pos > m_nSize) return false;
    m_nPos = pos;
    return true;
}

// previous is filled even when the new end is refused.
bool bi_serialize_impl::setlimit(unsigned end, unsigned* previous) {
    if (previous) *previous = m_nLimit;
    if (end > m_nSize || end < m_nPos) return false;
    m_nLimit = end;
    return true;
}

// ---- tag_st_obj ----

tag_st_obj::tag_st_obj() : m_nRef(1), m_nWriters(0), m_pLock(nullptr) {}

tag_st_obj::~tag_st_obj() = default;

int tag_st_obj::AddRef() { return m_nRef.fetch_add(1, std::memory_order_relaxed) + 1; }

// Release lowers m_nRef but not m_nWriters.
int tag_st_obj::AddRef_w() {
    m_nWriters.fetch_add(1, std::memory_order_relaxed);
    return AddRef();
}

int tag_st_obj::Release() {
    // Acquire-release makes the other holders' earlier writes visible before the delete; left is a
    // local, so it outlives the object.
    int left = m_nRef.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// Pairs with the acquire load in getrwlock, so a thread that sees the pointer also sees the lock's
// setup.
void tag_st_obj::setrwlock(void* lock) { m_pLock.store(lock, std::memory_order_release); }

void* tag_st_obj::getrwlock() const { return m_pLock.load(std::memory_order_acquire); }

int tag_st_obj::writers() const { return m_nWriters.load(std::memory_order_relaxed); }

// ---- factories ----

bool bi_create_bundler(bi_bundler** out) {
    if (!out) return false;
    *out = new (std::nothrow) bi_bundler_impl();
    return *out != nullptr;
}

bool bi_create_array(bi_array** out) {
    if (!out) return false;
    *out = new (std::nothrow) bi_array_impl();
    return *out != nullptr;
}

bool bi_create_serialize(unsigned char* buf, unsigned capacity, bi_serialize** out) {
    if (!out) return false;
    *out = new (std::nothrow) bi_serialize_impl(buf, capacity);
    return *out != nullptr;
}

bool bi_create_serialize_reader(const unsigned char* buf, unsigned len, bi_serialize** out) {
    if (!out) return false;
    *out = new (std::nothrow) bi_serialize_impl(buf, len);
    return *out != nullptr;
}
