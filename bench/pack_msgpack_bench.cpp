// Bundle serialization side by side with msgpack-c (its C API), in one process and one run.
//
// The record is the 6-field one of bench/pack_bench.cpp, the same field types and values on
// both sides:
//   id      int32   42
//   ts      uint64  1700000000123
//   online  bool    true
//   name    text    "alice@example"
//   avatar  bytes   64 bytes 0..63
//   groups  array   four int32: 0, 1000, 2000, 3000
// msgpack-c writes it as a map of six entries with text keys (bytes as bin, groups as an
// array of ints), which is how that format carries a keyed record.
//
// Works, each done the way a caller of that library does it, with fresh allocations per
// record on both sides:
//   roundtrip    serialise, then deserialise and read all six fields back by key (and the
//                four numbers of groups), checking every value;
//   serialise    bundle: serialize() of a filled bundle (measure, malloc, write);
//                msgpack: msgpack_sbuffer + msgpack_pack_* of the same values;
//   deserialise  bundle: bi_create_bundler + deserialize() + the reads;
//                msgpack: msgpack_unpack_next into a msgpack_unpacked + the reads by key.
// Rounds alternate between the two sides, so that a change of load on this (shared) machine
// hits both alike; the best round of each counts.
//
// Output: readable lines, then one line per work in the form scripts/bench.sh collects:
//   BENCH <work>|<vzkit figure>|<peer figure>|<ratio vzkit/peer>
// Figures are records per second; a ratio above 1 means the bundle is faster.
//
// Usage: pack_msgpack_bench [--records N] [--rounds R]   (defaults 300000 and 7)
#include <msgpack.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pack/bi_bundler.h"

namespace {

// ---- the record -----------------------------------------------------------------------------

constexpr int32_t kId = 42;
constexpr uint64_t kTs = 1700000000123ull;
constexpr bool kOnline = true;
constexpr char kName[] = "alice@example";
constexpr unsigned kNameLen = sizeof kName - 1;
constexpr unsigned kAvatarLen = 64;
constexpr int kGroups = 4;

struct Record {
    unsigned char avatar[kAvatarLen];
    int32_t groups[kGroups];
    Record() {
        for (unsigned i = 0; i < kAvatarLen; ++i) avatar[i] = static_cast<unsigned char>(i);
        for (int i = 0; i < kGroups; ++i) groups[i] = i * 1000;
    }
};
const Record kRecord;

// Keeps the compiler from dropping work whose result is otherwise unused.
volatile uint64_t g_sink;

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "pack_msgpack_bench: %s\n", what);
    std::exit(1);
}

// ---- bundle side ----------------------------------------------------------------------------

bi_bundler* bundle_make() {
    bi_bundler* b = nullptr;
    bi_array* a = nullptr;
    if (!bi_create_bundler(&b) || !bi_create_array(&a)) fail("cannot create a bundle");
    bool ok = true;
    for (int i = 0; i < kGroups; ++i) ok = ok && a->insert_int(i, kRecord.groups[i]);
    ok = ok && b->put_int("id", kId) && b->put_uint64("ts", kTs) &&
         b->put_bool("online", kOnline) && b->put_str("name", kName, kNameLen) &&
         b->put_bytes("avatar", kRecord.avatar, kAvatarLen) && b->put_array("groups", a);
    a->Release();
    if (!ok) fail("cannot fill the bundle");
    return b;
}

bool bundle_serialise(const bi_bundler* b, unsigned char** wire, unsigned* len) {
    return b->serialize(wire, len);
}

// Parses the wire form into a new bundle and checks every field.
bool bundle_deserialise(const unsigned char* wire, unsigned len) {
    bi_bundler* r = nullptr;
    if (!bi_create_bundler(&r)) return false;
    bool ok = r->deserialize(wire, len);
    int32_t id = 0;
    uint64_t ts = 0;
    bool online = false;
    const char* name = nullptr;
    const unsigned char* avatar = nullptr;
    unsigned nameLen = 0, avatarLen = 0;
    bi_array* groups = nullptr;
    ok = ok && r->get_int("id", &id) && r->get_uint64("ts", &ts) &&
         r->get_bool("online", &online) && r->get_str("name", &name, &nameLen) &&
         r->get_bytes("avatar", &avatar, &avatarLen) && r->get_array("groups", &groups);
    ok = ok && id == kId && ts == kTs && online == kOnline && nameLen == kNameLen &&
         std::memcmp(name, kName, kNameLen) == 0 && avatarLen == kAvatarLen &&
         std::memcmp(avatar, kRecord.avatar, kAvatarLen) == 0 && groups->count() == kGroups;
    uint64_t sum = 0;
    for (int i = 0; ok && i < kGroups; ++i) {
        int32_t g = 0;
        ok = groups->get_int(i, &g) && g == kRecord.groups[i];
        sum += static_cast<uint32_t>(g);
    }
    if (groups) groups->Release();
    r->Release();
    g_sink = sum;
    return ok;
}

// ---- msgpack side ---------------------------------------------------------------------------

void mp_key(msgpack_packer* pk, const char* key) {
    const size_t n = std::strlen(key);
    msgpack_pack_str(pk, n);
    msgpack_pack_str_body(pk, key, n);
}

// Packs the record into sb (which the caller initialised).
bool msgpack_serialise(msgpack_sbuffer* sb) {
    msgpack_packer pk;
    msgpack_packer_init(&pk, sb, msgpack_sbuffer_write);
    bool ok = msgpack_pack_map(&pk, 6) == 0;
    mp_key(&pk, "id");
    ok = msgpack_pack_int32(&pk, kId) == 0 && ok;
    mp_key(&pk, "ts");
    ok = msgpack_pack_uint64(&pk, kTs) == 0 && ok;
    mp_key(&pk, "online");
    ok = (kOnline ? msgpack_pack_true(&pk) : msgpack_pack_false(&pk)) == 0 && ok;
    mp_key(&pk, "name");
    ok = msgpack_pack_str(&pk, kNameLen) == 0 && msgpack_pack_str_body(&pk, kName, kNameLen) == 0 &&
         ok;
    mp_key(&pk, "avatar");
    ok = msgpack_pack_bin(&pk, kAvatarLen) == 0 &&
         msgpack_pack_bin_body(&pk, kRecord.avatar, kAvatarLen) == 0 && ok;
    mp_key(&pk, "groups");
    ok = msgpack_pack_array(&pk, kGroups) == 0 && ok;
    for (int i = 0; i < kGroups; ++i) ok = msgpack_pack_int32(&pk, kRecord.groups[i]) == 0 && ok;
    return ok;
}

// The value of key in a map object, or null.
const msgpack_object* mp_find(const msgpack_object& map, const char* key) {
    const size_t n = std::strlen(key);
    for (uint32_t i = 0; i < map.via.map.size; ++i) {
        const msgpack_object& k = map.via.map.ptr[i].key;
        if (k.type == MSGPACK_OBJECT_STR && k.via.str.size == n &&
            std::memcmp(k.via.str.ptr, key, n) == 0) {
            return &map.via.map.ptr[i].val;
        }
    }
    return nullptr;
}

bool mp_int(const msgpack_object* o, int64_t* out) {
    if (!o) return false;
    if (o->type == MSGPACK_OBJECT_POSITIVE_INTEGER && o->via.u64 <= INT64_MAX) {
        *out = static_cast<int64_t>(o->via.u64);
        return true;
    }
    if (o->type == MSGPACK_OBJECT_NEGATIVE_INTEGER) {
        *out = o->via.i64;
        return true;
    }
    return false;
}

// Unpacks the wire form and checks every field.
bool msgpack_deserialise(const char* wire, size_t len) {
    msgpack_unpacked u;
    msgpack_unpacked_init(&u);
    size_t off = 0;
    bool ok = msgpack_unpack_next(&u, wire, len, &off) == MSGPACK_UNPACK_SUCCESS &&
              u.data.type == MSGPACK_OBJECT_MAP;
    uint64_t sum = 0;
    if (ok) {
        const msgpack_object& m = u.data;
        int64_t id = 0;
        const msgpack_object* ts = mp_find(m, "ts");
        const msgpack_object* online = mp_find(m, "online");
        const msgpack_object* name = mp_find(m, "name");
        const msgpack_object* avatar = mp_find(m, "avatar");
        const msgpack_object* groups = mp_find(m, "groups");
        ok = mp_int(mp_find(m, "id"), &id) && id == kId && ts &&
             ts->type == MSGPACK_OBJECT_POSITIVE_INTEGER && ts->via.u64 == kTs && online &&
             online->type == MSGPACK_OBJECT_BOOLEAN && online->via.boolean == kOnline && name &&
             name->type == MSGPACK_OBJECT_STR && name->via.str.size == kNameLen &&
             std::memcmp(name->via.str.ptr, kName, kNameLen) == 0 && avatar &&
             avatar->type == MSGPACK_OBJECT_BIN && avatar->via.bin.size == kAvatarLen &&
             std::memcmp(avatar->via.bin.ptr, kRecord.avatar, kAvatarLen) == 0 && groups &&
             groups->type == MSGPACK_OBJECT_ARRAY && groups->via.array.size == kGroups;
        for (int i = 0; ok && i < kGroups; ++i) {
            int64_t g = 0;
            ok = mp_int(&groups->via.array.ptr[i], &g) && g == kRecord.groups[i];
            sum += static_cast<uint64_t>(g);
        }
    }
    msgpack_unpacked_destroy(&u);
    g_sink = sum;
    return ok;
}

// ---- the works ------------------------------------------------------------------------------

struct Side {
    bi_bundler* bundle = nullptr;         // the filled record (bundle side)
    unsigned char* bundleWire = nullptr;  // its serialized form (for the deserialise work)
    unsigned bundleLen = 0;
    msgpack_sbuffer mpWire{};  // the packed record (for the deserialise work)
};

// Each returns the seconds taken for n records.
double bundle_roundtrip(Side& s, int n) {
    const int64_t t0 = mono_ns();
    for (int i = 0; i < n; ++i) {
        unsigned char* wire = nullptr;
        unsigned len = 0;
        if (!bundle_serialise(s.bundle, &wire, &len) || !bundle_deserialise(wire, len)) {
            fail("bundle round trip failed");
        }
        std::free(wire);
    }
    return double(mono_ns() - t0) / 1e9;
}

double msgpack_roundtrip(Side&, int n) {
    const int64_t t0 = mono_ns();
    for (int i = 0; i < n; ++i) {
        msgpack_sbuffer sb;
        msgpack_sbuffer_init(&sb);
        if (!msgpack_serialise(&sb) || !msgpack_deserialise(sb.data, sb.size)) {
            fail("msgpack round trip failed");
        }
        msgpack_sbuffer_destroy(&sb);
    }
    return double(mono_ns() - t0) / 1e9;
}

double bundle_serialise_only(Side& s, int n) {
    const int64_t t0 = mono_ns();
    uint64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        unsigned char* wire = nullptr;
        unsigned len = 0;
        if (!bundle_serialise(s.bundle, &wire, &len)) fail("bundle serialise failed");
        bytes += len + wire[len - 1];
        std::free(wire);
    }
    g_sink = bytes;
    return double(mono_ns() - t0) / 1e9;
}

double msgpack_serialise_only(Side&, int n) {
    const int64_t t0 = mono_ns();
    uint64_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        msgpack_sbuffer sb;
        msgpack_sbuffer_init(&sb);
        if (!msgpack_serialise(&sb)) fail("msgpack serialise failed");
        bytes += sb.size + static_cast<unsigned char>(sb.data[sb.size - 1]);
        msgpack_sbuffer_destroy(&sb);
    }
    g_sink = bytes;
    return double(mono_ns() - t0) / 1e9;
}

double bundle_deserialise_only(Side& s, int n) {
    const int64_t t0 = mono_ns();
    for (int i = 0; i < n; ++i) {
        if (!bundle_deserialise(s.bundleWire, s.bundleLen)) fail("bundle deserialise failed");
    }
    return double(mono_ns() - t0) / 1e9;
}

double msgpack_deserialise_only(Side& s, int n) {
    const int64_t t0 = mono_ns();
    for (int i = 0; i < n; ++i) {
        if (!msgpack_deserialise(s.mpWire.data, s.mpWire.size)) fail("msgpack deserialise failed");
    }
    return double(mono_ns() - t0) / 1e9;
}

struct Work {
    const char* name;  // as in the BENCH line
    double (*vzkit)(Side&, int);
    double (*peer)(Side&, int);
};

std::string rate_text(double perSecond) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f M records/s", perSecond / 1e6);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    int records = 300000;
    int rounds = 7;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--records" || a == "--rounds") && i + 1 < argc) {
            const long v = std::strtol(argv[++i], nullptr, 10);
            if (v < 1 || v > 100000000) fail("a count must lie in 1..100000000");
            (a == "--records" ? records : rounds) = static_cast<int>(v);
        } else {
            std::fprintf(stderr, "usage: pack_msgpack_bench [--records N] [--rounds R]\n");
            return 2;
        }
    }

    Side side;
    side.bundle = bundle_make();
    if (!bundle_serialise(side.bundle, &side.bundleWire, &side.bundleLen)) {
        fail("bundle serialise failed");
    }
    msgpack_sbuffer_init(&side.mpWire);
    if (!msgpack_serialise(&side.mpWire)) fail("msgpack serialise failed");
    // Both sides must read back what they wrote before anything is timed.
    if (!bundle_deserialise(side.bundleWire, side.bundleLen)) fail("bundle does not read back");
    if (!msgpack_deserialise(side.mpWire.data, side.mpWire.size))
        fail("msgpack does not read back");
    std::printf("record: 6 fields; wire size bundle %u bytes, msgpack %zu bytes\n", side.bundleLen,
                side.mpWire.size);
    std::printf("%d records per round, best of %d alternating rounds\n", records, rounds);

    const Work works[] = {
        {"6-field record serialise + deserialise vs msgpack-c", bundle_roundtrip,
         msgpack_roundtrip},
        {"6-field record serialise vs msgpack-c", bundle_serialise_only, msgpack_serialise_only},
        {"6-field record deserialise + read fields vs msgpack-c", bundle_deserialise_only,
         msgpack_deserialise_only},
    };
    for (const Work& w : works) {
        // A short warm-up of both sides, then alternating rounds; the best of each counts.
        w.vzkit(side, records / 10 + 1);
        w.peer(side, records / 10 + 1);
        double bestVz = 1e30, bestPeer = 1e30;
        for (int r = 0; r < rounds; ++r) {
            const double v = w.vzkit(side, records);
            const double p = w.peer(side, records);
            if (v < bestVz) bestVz = v;
            if (p < bestPeer) bestPeer = p;
        }
        const double vzRate = records / bestVz, peerRate = records / bestPeer;
        std::printf("%s: bundle %.1f ns/record, msgpack-c %.1f ns/record\n", w.name,
                    bestVz * 1e9 / records, bestPeer * 1e9 / records);
        std::printf("BENCH %s|%s|%s|%.2f\n", w.name, rate_text(vzRate).c_str(),
                    rate_text(peerRate).c_str(), vzRate / peerRate);
        std::fflush(stdout);
    }

    std::free(side.bundleWire);
    msgpack_sbuffer_destroy(&side.mpWire);
    side.bundle->Release();
    return 0;
}
