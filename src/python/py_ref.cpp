/*
 * Converts between Python str and std::string through UTF-8 bytes, with Ref releasing each
 * temporary object on every return path.
 */
#include "py_ref.h"

namespace quorvex::py {

std::optional<std::string> to_string(PyObject* str) {
    // PyUnicode_AsUTF8AndSize is not in the 3.9 limited API.
    Ref bytes = Ref::steal(PyUnicode_AsUTF8String(str));
    if (!bytes) return std::nullopt;
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return std::nullopt;
    return std::string(data, static_cast<std::size_t>(size));
}

Ref from_string(std::string_view s) {
    // With the "replace" handler, malformed UTF-8 becomes U+FFFD rather than raising.
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace quorvex::py
