#pragma once
// Python properties over host parameters.

#include <kestrava/bindings/Dedent.h>
#include <kestrava/core/Parameter.h>

#include <pybind11/pybind11.h>

#include <string>

namespace Kestrava {
namespace VisionPython {

/// A read-write property over a host parameter, with `description` (dedented)
/// as its docstring; writing goes through setValue, so the change signal
/// fires only on a real change.
template <typename Class, typename Owner, typename T>
void defParameter(Class& cls, const char* name, Parameter<T> Owner::*member, const std::string& description)
{
	cls.def_property(
		name, [member](const Owner& self) { return T((self.*member).value()); },
		[member](Owner& self, const T& value) { (self.*member).setValue(value); },
		PySDKDevTools::dedent(description, true).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
