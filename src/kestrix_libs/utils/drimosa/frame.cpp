// Module body: imports, constants and the raise-and-log helper.
#include "drimosa.hpp"
#include "kx/imports.hpp"

namespace kx::drimosa {

// Runs the module-level imports, sets the shared missing-value markers and logger, and publishes
// AlphaNumeric as the union type int | float | str.
void def_frame(py::module_ &m) {
    kx::imports(m, "import datetime, hashlib, logging, numbers, time, traceback", "from collections import Counter",
                "import numpy as np", "import pandas as pd", "import six", "import kestrix_libs.utils.gadrim as FC");

    // A tuple of four markers, the last being numpy.nan; tuple, so callers cannot change it in
    // place.
    m.attr("global_missing_values_reference_list"_id) =
        py::make_tuple("?", "", "-", import_module("numpy").attr("nan"_id));
    bind_logger(m);
    py::object builtins = import_module("builtins");
    py::object int_t = builtins.attr("int"_id), float_t = builtins.attr("float"_id), str_t = builtins.attr("str"_id);
    // PyNumber_Or on two types builds the union int | float as a new reference; null means a
    // Python error is already set.
    py::object int_float = py::reinterpret_steal<py::object>(PyNumber_Or(int_t.ptr(), float_t.ptr()));
    if (!int_float) throw py::error_already_set();
    // Kept as a raw new reference until it is stolen into the module attribute below.
    PyObject *alnum = PyNumber_Or(int_float.ptr(), str_t.ptr());
    if (!alnum) throw py::error_already_set();
    m.attr("AlphaNumeric"_id) = py::reinterpret_steal<py::object>(alnum);
}

void def_VRX_raise_exception(py::module_ &m) {
    def(m, "VRX_raise_exception",
        {"error_message"_p = py::none(), "exception_type"_p = "Exception", "exception_obj"_p = py::none(),
         "exception_trace_flag"_p = false, "logger_error_flag"_p = true},
        [](py::object error_message, py::handle exception_type, py::handle exception_obj,
           py::handle exception_trace_flag, py::handle logger_error_flag) -> py::object {
            py::object message = error_message.is_none() ? py::str("Exception raised!\n") : error_message;
            // The traceback is added only when an exception object is given and the trace flag is
            // truthy; either alone leaves the message unchanged.
            if (!exception_obj.is_none() && truthy(exception_trace_flag)) {
                py::object lines = module_global("traceback"_id).attr("format_exception"_id)(exception_obj);
                message = add(add(message, py::str("").attr("join"_id)(lines)), py::str("\nExiting ..."));
            }
            // Logged before raising, so the message reaches the logger even if the caller catches
            // the exception.
            if (truthy(logger_error_flag)) module_global("logger"_id).attr("error"_id)(message);
            // Exact name matches pick the type; any other string, e.g. "KeyError", falls through
            // to a plain Exception.
            if (equals(exception_type, "FileNotFoundError")) raise(PyExc_FileNotFoundError, message);
            if (equals(exception_type, "ValueError")) raise(PyExc_ValueError, message);
            if (equals(exception_type, "TypeError")) raise(PyExc_TypeError, message);
            raise(PyExc_Exception, message);
        }).doc(R"(Log an error message and raise it; never returns.

Parameters
----------
error_message : str, optional
    The message; "Exception raised!\n" when None.
exception_type : str, default "Exception"
    "FileNotFoundError", "ValueError" or "TypeError" raise that type; anything else raises Exception.
exception_obj : BaseException, optional
    An exception whose traceback is appended to the message when ``exception_trace_flag`` is true.
exception_trace_flag : bool, default False
logger_error_flag : bool, default True
    Log the message at error level first.

Raises
------
Exception
    Always, of the type ``exception_type`` names.)");
}

}  // namespace kx::drimosa
