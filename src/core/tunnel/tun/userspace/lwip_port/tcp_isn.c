/* See tcp_isn.h. Runs only where the stack runs, one call at a time. */
#include "tcp_isn.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

static uint64_t isn_key[2];
static pid_t isn_keyed_in;  /* a forked child keys anew: it must not repeat its parent's numbers */

/* SipHash-style rounds over 64-bit words: spreads every bit of the key and the input. */
static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

static uint64_t keyed_hash(const uint64_t *words, size_t count) {
    uint64_t v0 = isn_key[0] ^ 0x736f6d6570736575ULL, v1 = isn_key[1] ^ 0x646f72616e646f6dULL;
    uint64_t v2 = isn_key[0] ^ 0x6c7967656e657261ULL, v3 = isn_key[1] ^ 0x7465646279746573ULL;
    for (size_t i = 0; i <= count; ++i) {
        uint64_t m = i < count ? words[i] : (uint64_t)count << 56;
        v3 ^= m;
        for (int r = 0; r < 2; ++r) {
            v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
            v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
            v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
            v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
        }
        v0 ^= m;
    }
    v2 ^= 0xff;
    for (int r = 0; r < 4; ++r) {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    return v0 ^ v1 ^ v2 ^ v3;
}

static void put_address(uint64_t *words, const ip_addr_t *address) {
    const ip6_addr_t *a = ip_2_ip6(address);
    memcpy(words, a->addr, 2 * sizeof(uint64_t));
}

u32_t quorvex_tcp_isn(const ip_addr_t *local_ip, u16_t local_port, const ip_addr_t *remote_ip, u16_t remote_port) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const pid_t self = getpid();
    if (isn_keyed_in != self) {
        size_t got = 0;
        while (got < sizeof isn_key) {
            ssize_t n = getrandom((unsigned char *)isn_key + got, sizeof isn_key - got, 0);
            if (n > 0) {
                got += (size_t)n;
            } else if (errno != EINTR) {
                /* No random source: the clock and the process still vary the key. */
                isn_key[0] ^= (uint64_t)now.tv_nsec << 32 ^ (uint64_t)now.tv_sec;
                isn_key[1] ^= (uint64_t)self;
                break;
            }
        }
        isn_keyed_in = self;
    }
    uint64_t words[5];
    put_address(words, local_ip);
    put_address(words + 2, remote_ip);
    words[4] = ((uint64_t)local_port << 16) | remote_port;
    const uint64_t ticks = ((uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u) / 4u;
    return (u32_t)(ticks + keyed_hash(words, 5));
}
