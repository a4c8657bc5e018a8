#ifndef QUORVEX_LWIPOPTS_H
#define QUORVEX_LWIPOPTS_H
/* Options of the in-process stack: IPv6 and TCP only, driven from one strand without lwIP's
 * own thread, sized for tunnels whose MTU can reach 65535 bytes. */

#define NO_SYS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_ALTCP 0
#define SYS_LIGHTWEIGHT_PROT 0

#define LWIP_IPV4 0
#define LWIP_IPV6 1
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_UDP 0
#define LWIP_RAW 0
#define LWIP_TCP 1
#define LWIP_ICMP6 1
/* Point-to-point tunnels: no router solicitation, autoconfiguration, duplicate address
 * detection or multicast listener reports. */
#define LWIP_IPV6_SEND_ROUTER_SOLICIT 0
#define LWIP_IPV6_AUTOCONFIG 0
#define LWIP_IPV6_DUP_DETECT_ATTEMPTS 0
#define LWIP_IPV6_MLD 0
#define LWIP_ND6_QUEUEING 0
/* Reassembly keeps its bookkeeping beside the fragment header, which is too small for it with
 * 64-bit pointers. */
#define IPV6_FRAG_COPYHEADER 1
#define LWIP_HAVE_LOOPIF 0
#define LWIP_NETIF_LOOPBACK 0

/* Memory comes from the C library; nothing is pooled or sized at build time. Received packets
 * are wrapped with PBUF_RAM, never PBUF_POOL. */
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8

/* Segments up to the largest tunnel MTU (65535) less the IPv6 and TCP headers; the segment a
 * connection advertises and sends is further cut to its own interface's MTU. */
#define TCP_MSS 65475
#define TCP_CALCULATE_EFF_SEND_MSS 1
/* 1 MiB receive window and send buffer per connection, with window scaling (1 MiB >> 5 fits
 * the 16-bit window field). */
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 5
#define TCP_WND (1024 * 1024)
#define TCP_SND_BUF (1024 * 1024)
/* Queue slots for a full send buffer even at the smallest MTU (1280: 1220-byte segments),
 * with room for the extra pbuf a segment can take. */
#define TCP_SND_QUEUELEN (2 * (TCP_SND_BUF / 1220) + 8)
#define TCP_SNDLOWAT (TCP_SND_BUF / 2)
#define TCP_SNDQUEUELOWAT (TCP_SND_QUEUELEN / 2)
#define TCP_QUEUE_OOSEQ 1
/* lwIP's build-time TCP checks assume 16-bit send buffers ("TCP_SNDLOWAT 4*MSS below u16_t
 * overflow"), which window scaling makes 32-bit; its other TCP checks hold for these values. */
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1
#define LWIP_TCP_KEEPALIVE 1
#include "tcp_msl.h"
#define TCP_MSL quorvex_tcp_msl_ms
#define SO_REUSE 1
/* Packets reach the stack over the CoreDeviceProxy stream, a reliable byte stream (and MAC-checked
 * under TLS): nothing can corrupt them between the device's stack and ours, so received
 * checksums are not verified again (the largest single cost of receiving in a profile). Sent
 * packets still carry correct checksums. */
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_ICMP6 0
/* One checksum pass while copying the caller's bytes into a segment. */
#define LWIP_CHECKSUM_ON_COPY 1
// Our checksum (chksum.c): 8 bytes at a time instead of lwIP's 2.
#ifdef __cplusplus
extern "C"
#endif
unsigned short quorvex_chksum(const void *data, int len);
#define LWIP_CHKSUM quorvex_chksum
/* Segments are built as one buffer each, so that an outgoing packet is copied out in one piece. */
#define LWIP_NETIF_TX_SINGLE_PBUF 1

#define LWIP_STATS 0

// Initial sequence numbers of our own (tcp_isn.h): lwIP's repeat from one process to the next.
#define LWIP_HOOK_FILENAME "tcp_isn.h"
#define LWIP_HOOK_TCP_ISN quorvex_tcp_isn

#endif
