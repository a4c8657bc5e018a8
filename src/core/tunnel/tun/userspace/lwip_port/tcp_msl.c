/*
 * Storage for the stack's maximum segment lifetime, which lwIP reads through TCP_MSL.
 */
#include "tcp_msl.h"

unsigned long quorvex_tcp_msl_ms = 60000UL;
