#pragma once
// Properties over host parameters.

#include "module/CheckedIntegers.h"

#include <kestrava/bindings/Dedent.h>
#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/core/Parameter.h>

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>

namespace Kestrava {
namespace VisionPython {

/// A read-write property over the host parameter `member` of `Owner`. The
/// getter returns a copy of the value (a new array for matrices); the setter
/// converts integers with Checked<T> and writes through setValue, so the
/// change signal fires only on a new value. `description` is dedented.
/// A data component's parameters are read and written under the use lock of
/// the data object that holds it.
template <typename Class, typename Owner, typename T>
void defParameter(Class& cls, const char* name, Parameter<T> Owner::*member, const std::string& description)
{
	auto get = [member](const Owner& self) { return T((self.*member).value()); };
	auto set = [member](Owner& self, const SettableValue<T>& value) { (self.*member).setValue(settledValue<T>(value)); };
	if constexpr (std::is_base_of_v<DataComponentBase, Owner>)
		cls.def_property(name, reading(get), changing(set), PySDKDevTools::dedent(description, true).c_str());
	else
		cls.def_property(name, get, set, PySDKDevTools::dedent(description, true).c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
