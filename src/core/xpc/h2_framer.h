#pragma once
// Former include path, kept while code written against it is merged; include "xpc/h2/framer.h".
#include "xpc/h2/framer.h"
