/*
 * Builds the coroutine behind Tunnel.open_connection from an embedded Python source.
 * obtain_asyncio_helper imports asyncio, compiles the source and runs it as a module named
 * kHelperModule, then fetches one named function from it. open_connection_coroutine turns its C++
 * arguments into Python objects and calls that function with the asyncio module first.
 */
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

PyObject* open_connection_coroutine(PyObject* keep, const std::string& host, std::optional<std::uint16_t> proxy_port,
                                    PyObject* port, PyObject* kwargs) {
    Ref asyncio, fn;
    if (!obtain_asyncio_helper("open_tunnel_connection", asyncio, fn)) return nullptr;
    Ref host_text = from_string(host);
    // Without a proxy port the helper gets None in the proxy position, which stands for a direct
    // connection.
    Ref proxy = proxy_port ? Ref::steal(PyLong_FromLong(*proxy_port)) : Ref::borrow(Py_None);
    // The helper always gets a dict of its own: a copy of the caller's keywords, or an empty one
    // when kwargs is null.
    Ref options = Ref::steal(kwargs ? PyDict_Copy(kwargs) : PyDict_New());
    if (!host_text || !proxy || !options) return nullptr;
    return PyObject_CallFunctionObjArgs(fn.get(), asyncio.get(), keep, host_text.get(), proxy.get(), port,
                                        options.get(), nullptr);
}

}  // namespace quorvex::py
