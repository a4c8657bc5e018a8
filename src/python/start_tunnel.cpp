#include "start_tunnel.h"

#include <string>

#include "device/connected_device.h"
#include "error.h"
#include "lib.h"
#include "module_state.h"
#include "types.h"
#include "py_ref.h"
#include "blocking.h"
#include "tunnel_state.h"

namespace quorvex::py {

namespace {

// The mode in double quotes with backslash escapes, as the ValueError shows it.
std::string escaped_in_quotes(const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

}  // namespace

PyObject* py_start_tunnel(PyObject* module, PyObject* args, PyObject* kwargs) {
    static const char* kKeywords[] = {"udid", "mode", nullptr};
    PyObject* udid_obj = nullptr;
    PyObject* mode_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|U:start_tunnel", const_cast<char**>(kKeywords), &udid_obj,
                                     &mode_obj)) {
        return nullptr;
    }
    auto udid = to_string(udid_obj);
    if (!udid) return nullptr;
    std::string mode = "userspace";
    if (mode_obj) {
        auto m = to_string(mode_obj);
        if (!m) return nullptr;
        mode = std::move(*m);
    }
    if (mode != "userspace" && mode != "kernel") {
        std::string text = "invalid tunnel mode " + escaped_in_quotes(mode) + "; expected \"userspace\" or \"kernel\"";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return nullptr;
    }
    const auto tunnel_mode = mode == "kernel" ? TunnelMode::Kernel : TunnelMode::Userspace;
    if (tunnel_mode == TunnelMode::Userspace) {
        if (userspace_stack_inherited()) return raise_runtime_error(kInheritedUserspaceStackText);
        note_userspace_stack_use();
    }
    auto connected = call_blocking(quorvex::connect(std::move(*udid), tunnel_mode));
    if (!connected) return nullptr;
    if (!*connected) return raise_core_error(connected->error());
    return make_tunnel(module_state(module), std::move(**connected));
}

}  // namespace quorvex::py
