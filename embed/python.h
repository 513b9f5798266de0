// What embed/python.cpp offers its sibling Python files: tarvolk.Keyword objects, the
// module's exception classes, signals and the pacing of PyPy's collector. Include only from
// embed/python.cpp, embed/convert.cpp, embed/edn_python.cpp and embed/py_bridge.cpp.
// Tested through the module by tests/python/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "embed/error.h"
#include "embed/py_ref.h"

namespace tarvolk::embed {

// A new tarvolk.Keyword named by UTF-8 text; null with a Python error set on failure.
OwnedRef make_keyword(std::string_view name);

// True when `obj` is a tarvolk.Keyword; then keyword_text gives its name as UTF-8 (valid while
// the keyword lives).
bool is_keyword(PyObject* obj) noexcept;
std::string_view keyword_text(PyObject* keyword) noexcept;

// The class object of one module exception, created on first use; null with a Python error
// set when creating it failed. Borrowed: the classes live as long as the process.
PyObject* exception_class(ExceptionClass which) noexcept;

// Raises `error` as its module exception with its display text as the only argument. Always
// returns null, for `return raise_error(e);`.
PyObject* raise_error(const Error& error);

// On the main thread (the only one Python runs signal handlers on), runs the pending signal
// handlers: false with the exception of one that raised. True at once on any other thread.
bool check_signals();

// When the pending Python exception is no Exception (KeyboardInterrupt raised by a signal
// handler while a callback ran, SystemExit), takes it as the interrupt of the evaluation that
// runs on this thread, which then ends with it unchanged: true, the exception no longer
// pending. False otherwise, the exception left pending.
bool take_as_interrupt();

// PyPy's collector sees neither the objects that conversions make and read through its C-API
// layer at what they cost nor the machines that engines hold, so on its own it collects far
// too seldom for them (a loop of large results grows by gigabytes). Conversions note what
// they made or walked (note_converted: the objects, and the bytes that the conversion to
// Python estimated for them, when that is more); each call into the module and each callback first
// runs steps of PyPy's incremental collection in proportion to that and to the growth of the
// memory account since the last look (pace_collector). Nothing on CPython, whose reference
// counts free such objects at once. pace_collector runs Python code (finalizers): false with
// the pending exception of one that raised an exception that is no Exception.
#if defined(PYPY_VERSION)
void note_converted(size_t objects, uint64_t bytes = 0) noexcept;
bool pace_collector();
#else
inline void note_converted(size_t, uint64_t = 0) noexcept {}
inline bool pace_collector() { return true; }
#endif

}  // namespace tarvolk::embed
