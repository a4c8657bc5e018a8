#include "asyncio_helper.h"

#include "asyncio_helper_source.h"

namespace quorvex::py {

namespace {

constexpr const char* kHelperModule = "quorvex_asyncio_proxy";
constexpr const char* kHelperFile = "quorvex_asyncio_proxy.py";

}  // namespace

bool obtain_asyncio_helper(const char* function, Ref& asyncio, Ref& fn) {
    asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    Ref code = Ref::steal(Py_CompileString(kAsyncioHelperSource, kHelperFile, Py_file_input));
    if (!code) return false;
    Ref module = Ref::steal(PyImport_ExecCodeModule(kHelperModule, code.get()));
    if (!module) return false;
    fn = Ref::steal(PyObject_GetAttrString(module.get(), function));
    return static_cast<bool>(fn);
}

}  // namespace quorvex::py
