/*
 * Implements start_tunnel and start_tunnel_async, which share one argument parser and differ only
 * in how they wait for the core connect. The parser checks the udid and mode strings, rejects an
 * unknown mode with an escaped copy of it in a ValueError, and refuses userspace mode in a forked
 * child whose parent already started the in-process stack. The blocking form returns a Tunnel or
 * raises, while the async form hands the connect to call_async.
 */
#include "start_tunnel.h"

#include <optional>
#include <string>

#include "device/connected_device.h"
#include "error.h"
#include "lib.h"
#include "module_state.h"
#include "types.h"
#include "py_ref.h"
#include "async_call.h"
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

struct StartArguments {
    std::string udid;
    TunnelMode mode;
};

// The arguments of both start functions, checked alike; nothing with a Python error set.
std::optional<StartArguments> parse_start_arguments(PyObject* args, PyObject* kwargs, const char* format) {
    static const char* kKeywords[] = {"udid", "mode", nullptr};
    PyObject* udid_obj = nullptr;
    PyObject* mode_obj = nullptr;
    // The "U" codes require str objects; mode is optional, so mode_obj stays null when omitted and
    // "userspace" applies.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kKeywords), &udid_obj, &mode_obj)) {
        return std::nullopt;
    }
    auto udid = to_string(udid_obj);
    if (!udid) return std::nullopt;
    std::string mode = "userspace";
    if (mode_obj) {
        auto m = to_string(mode_obj);
        if (!m) return std::nullopt;
        mode = std::move(*m);
    }
    // The comparison is exact, so "Kernel" is rejected too.
    if (mode != "userspace" && mode != "kernel") {
        std::string text = "invalid tunnel mode " + escaped_in_quotes(mode) + "; expected \"userspace\" or \"kernel\"";
        PyErr_SetString(PyExc_ValueError, text.c_str());
        return std::nullopt;
    }
    const auto tunnel_mode = mode == "kernel" ? TunnelMode::Kernel : TunnelMode::Userspace;
    if (tunnel_mode == TunnelMode::Userspace) {
        if (userspace_stack_inherited()) {
            raise_runtime_error(kInheritedUserspaceStackText);
            return std::nullopt;
        }
        // Only the first userspace start records the runtime generation, and it is recorded even
        // if the connect later fails.
        note_userspace_stack_use();
    }
    return StartArguments{std::move(*udid), tunnel_mode};
}

}  // namespace

PyObject* py_start_tunnel(PyObject* module, PyObject* args, PyObject* kwargs) {
    auto parsed = parse_start_arguments(args, kwargs, "U|U:start_tunnel");
    if (!parsed) return nullptr;
    // An empty value means call_blocking already left a Python error; otherwise it holds the core
    // result, either an error or a device.
    auto connected = call_blocking(quorvex::connect(std::move(parsed->udid), parsed->mode));
    if (!connected) return nullptr;
    ModuleState& state = module_state(module);
    if (!*connected) return raise_core_error(state, connected->error());
    return make_tunnel(state, std::move(**connected));
}

PyObject* py_start_tunnel_async(PyObject* module, PyObject* args, PyObject* kwargs) {
    auto parsed = parse_start_arguments(args, kwargs, "U|U:start_tunnel_async");
    if (!parsed) return nullptr;
    // make_tunnel takes the module state and the connected device, so it serves directly as the
    // converter for a successful result.
    return call_async(module_state(module), quorvex::connect(std::move(parsed->udid), parsed->mode), make_tunnel);
}

}  // namespace quorvex::py
