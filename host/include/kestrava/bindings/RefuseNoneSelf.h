#pragma once
// None as `self` of a bound method.
//
// The binding layer converts `self` like any pointer argument, so None arrives
// as a null pointer: `kestrava.PointCloud.__len__(None)`, or the getter of a
// property called on None, would call a member function on no object and
// crash the interpreter. It refuses None only for methods registered with
// named arguments (it records `self` then). refuseNoneSelf() records `self`
// as not-None for every other method and property accessor of the classes
// found in a scope, so that None is refused with the binding layer's
// TypeError for incompatible arguments. Header-only: each extension runs it
// on what it registered, once registration is complete.

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <unordered_set>

namespace Kestrava {
namespace PySDKDevTools {

namespace RefuseNoneSelfDetail {

/// Records `self` on every overload of the bound function `function`.
inline void refuseNoneSelfOf(pybind11::handle function)
{
	namespace py = pybind11;
	const py::handle cfunction = py::detail::get_function(function);
	if (!cfunction || !PyCFunction_Check(cfunction.ptr()))
		return;
	const py::handle self = PyCFunction_GET_SELF(cfunction.ptr());
	if (!self || !py::isinstance<py::capsule>(self))
		return;
	const auto capsule = py::reinterpret_borrow<py::capsule>(self);
	if (!py::detail::is_function_record_capsule(capsule))
		return;    // not a function of this binding layer
	for (auto* record = capsule.get_pointer<py::detail::function_record>(); record; record = record->next)
		// the record frees its argument names with free() when it goes
		if (record->is_method && !record->is_constructor && record->args.empty() && record->nargs > 0)
			record->args.emplace_back(strdup("self"), nullptr, py::handle(), /*convert=*/true, /*none=*/false);
}

/// Searches `scope` and the modules and classes in it whose names begin with
/// `prefix` (never the standard library a module happens to hold).
inline void refuseNoneSelfIn(pybind11::handle scope, const std::string& prefix, std::unordered_set<PyObject*>& seen)
{
	namespace py = pybind11;
	if (!seen.insert(scope.ptr()).second)
		return;
	const py::object property = py::module_::import("builtins").attr("property");
	for (const py::handle item : scope.attr("__dict__").attr("values")())
	{
		if (PyModule_Check(item.ptr()) || PyType_Check(item.ptr()))
		{
			const char* nameKey = PyModule_Check(item.ptr()) ? "__name__" : "__module__";
			const py::object name = py::getattr(item, nameKey, py::none());
			if (py::isinstance<py::str>(name) && name.cast<std::string>().rfind(prefix, 0) == 0)
				refuseNoneSelfIn(item, prefix, seen);
		}
		else if (py::isinstance(item, property))
		{
			refuseNoneSelfOf(item.attr("fget"));
			refuseNoneSelfOf(item.attr("fset"));
		}
		else
		{
			refuseNoneSelfOf(item);
		}
	}
}

}    // namespace RefuseNoneSelfDetail

/// Makes every method and property accessor of the classes in `scope` (a
/// module or a class, searched recursively) refuse None as `self`. Running it
/// again changes nothing.
inline void refuseNoneSelf(pybind11::handle scope)
{
	std::unordered_set<PyObject*> seen;
	const char* nameKey = PyModule_Check(scope.ptr()) ? "__name__" : "__module__";
	RefuseNoneSelfDetail::refuseNoneSelfIn(scope, scope.attr(nameKey).cast<std::string>(), seen);
}

}    // namespace PySDKDevTools
}    // namespace Kestrava
