#ifndef QUORVEX_TCP_MSL_H
#define QUORVEX_TCP_MSL_H
/* The stack's maximum segment lifetime in milliseconds (lwIP's default, 60 s): a connection
 * stays in TimeWait for twice this. A variable, so that tests need not wait two minutes for
 * the stack to free a connection; set it only on the stack's strand. */
#ifdef __cplusplus
extern "C" {
#endif
extern unsigned long quorvex_tcp_msl_ms;
#ifdef __cplusplus
}
#endif
#endif
