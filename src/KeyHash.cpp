#include "KeyHash.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/random.h>
#include <unistd.h>

namespace {

struct hash_seed {
    uint64_t k0, k1;
};

hash_seed random_seed()
{
    hash_seed seed{0, 0};
    unsigned char *p = (unsigned char *)&seed;
    size_t got = 0;
    while (got < sizeof seed) {
        ssize_t n = getrandom(p + got, sizeof seed - got, 0);
        if (n > 0)
            got += (size_t)n;
        else if (n < 0 && errno != EINTR)
            break;
    }
    if (got < sizeof seed) { // no getrandom (an old kernel, a seccomp filter): still not precomputable
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        seed.k0 ^= (uint64_t)t.tv_nsec * 0x9e3779b97f4a7c15ull ^ (uint64_t)getpid();
        seed.k1 ^= (uint64_t)t.tv_sec * 0xc2b2ae3d27d4eb4full ^ (uint64_t)(uintptr_t)&seed;
    }
    return seed;
}

const hash_seed process_seed = random_seed();
hash_seed seed_now = process_seed; // key_hash_set_seed, while no table is in use

inline uint64_t rotl(uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

#define SIPROUND                                                                                                  \
    do {                                                                                                          \
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);                                                 \
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;                                                                    \
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;                                                                    \
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);                                                 \
    } while (0)

// whole_words: the 8 bytes from the start of a partial last word may be read
// (a 256-byte field always allows it); the bytes past len are masked off, so
// the hash is the same either way.
inline uint64_t siphash13(const hash_seed &seed, const char *text, size_t len, bool whole_words)
{
    uint64_t v0 = 0x736f6d6570736575ull ^ seed.k0, v1 = 0x646f72616e646f6dull ^ seed.k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ seed.k0, v3 = 0x7465646279746573ull ^ seed.k1;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t m;
        memcpy(&m, text + i, 8); // little-endian hosts: the words SipHash defines
        v3 ^= m;
        SIPROUND;
        v0 ^= m;
    }
    uint64_t last = 0;
    size_t rest = len - i;
    if (whole_words && rest != 0) {
        memcpy(&last, text + i, 8);
        last &= ~0ull >> (64 - 8 * rest);
    } else {
        for (size_t k = 0; k < rest; k++)
            last |= (uint64_t)(unsigned char)text[i + k] << (8 * k);
    }
    last |= (uint64_t)len << 56;
    v3 ^= last;
    SIPROUND;
    v0 ^= last;
    v2 ^= 0xff;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}
#undef SIPROUND

} // namespace

uint64_t key_text_hash(const char *text, size_t len)
{
    return siphash13(seed_now, text, len, false);
}

uint64_t key_field_text_hash(const char *field, size_t len)
{
    return siphash13(seed_now, field, len, true);
}

void key_hash_set_seed(const uint64_t *seed)
{
    seed_now = seed != nullptr ? hash_seed{seed[0], seed[1]} : process_seed;
}
