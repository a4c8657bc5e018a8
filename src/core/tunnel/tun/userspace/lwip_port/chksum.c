/* The Internet checksum for the stack, 8 bytes at a time: lwIP's portable versions add 2 or 4
 * bytes at a time, and every byte the stack sends passes through here once. */
#include <stdint.h>
#include <string.h>

#include "lwipopts.h"

/* The 16-bit ones' complement sum (not inverted) of `len` bytes at `data`, paired from the
 * first byte and read in host order, as lwIP expects of LWIP_CHKSUM; any alignment. */
unsigned short quorvex_chksum(const void *data, int len) {
    const unsigned char *p = (const unsigned char *)data;
    size_t left = len > 0 ? (size_t)len : 0;
    uint64_t sum = 0;
    /* Ones' complement addition of 64-bit words: the carry out goes back in at the bottom. */
    while (left >= 8) {
        uint64_t word;
        memcpy(&word, p, 8);
        sum += word;
        sum += sum < word;
        p += 8;
        left -= 8;
    }
    if (left > 0) {
        uint64_t word = 0;  /* an odd last byte pairs with a zero, as the checksum defines */
        memcpy(&word, p, left);
        sum += word;
        sum += sum < word;
    }
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffffffu) + (sum >> 32);
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    sum = (sum & 0xffffu) + (sum >> 16);
    return (unsigned short)sum;
}
