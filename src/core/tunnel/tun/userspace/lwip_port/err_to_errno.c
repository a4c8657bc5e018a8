/* err_to_errno for a stack built without its own thread (see arch/cc.h). */
#include <errno.h>

#include "lwip/err.h"

/* Maps each lwIP error code to the nearest errno value, for messages built with strerror; any code
   not listed, and ERR_ARG, becomes EIO. */
int err_to_errno(err_t err) {
    switch (err) {
        case ERR_OK: return 0;
        case ERR_MEM: return ENOMEM;
        case ERR_BUF: return ENOBUFS;
        /* ERR_TIMEOUT and ERR_WOULDBLOCK both give EWOULDBLOCK, so the errno alone cannot tell
           them apart. */
        case ERR_TIMEOUT: return EWOULDBLOCK;
        case ERR_RTE: return EHOSTUNREACH;
        case ERR_INPROGRESS: return EINPROGRESS;
        case ERR_VAL: return EINVAL;
        case ERR_WOULDBLOCK: return EWOULDBLOCK;
        case ERR_USE: return EADDRINUSE;
        case ERR_ALREADY: return EALREADY;
        case ERR_ISCONN: return EISCONN;
        case ERR_CONN: return ENOTCONN;
        case ERR_IF: return ENETUNREACH;
        case ERR_ABRT: return ECONNABORTED;
        case ERR_RST: return ECONNRESET;
        case ERR_CLSD: return ENOTCONN;
        case ERR_ARG: return EIO;
        default: return EIO;
    }
}
