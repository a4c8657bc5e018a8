/* Initial sequence numbers for the stack's connections. lwIP's own choice (a fixed start plus
 * its tick count) repeats from one process to the next, so a tunnel opened soon after another
 * one to the same device could start a connection inside the sequence space of a stale one the
 * device still holds. */
#ifndef QUORVEX_TCP_ISN_H
#define QUORVEX_TCP_ISN_H

#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A clock that advances every 4 microseconds plus a hash of the connection's addresses and
 * ports keyed once per process from the system's random source (the scheme of RFC 6528). */
u32_t quorvex_tcp_isn(const ip_addr_t *local_ip, u16_t local_port, const ip_addr_t *remote_ip, u16_t remote_port);

#ifdef __cplusplus
}
#endif

#endif
