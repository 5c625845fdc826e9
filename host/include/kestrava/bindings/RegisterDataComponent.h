#pragma once
// Extends the base package's Python DataComponentList with a component type:
// a read-only property that finds the component and an `add` overload that
// stores a copy of it. Header-only: it is instantiated by the extension that
// binds the component type, after that type's Python class exists.

#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/data/DataComponent.h>

#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace Kestrava {
namespace PySDKDevTools {

/// Adds a copy of `component` to `list` and returns the component the list
/// holds afterwards: the new copy, or the existing component of the same type
/// that took over the values (the copy is then destroyed).
/// Throws std::runtime_error when the component cannot be copied, and when the
/// existing component refuses the values (the list is then unchanged).
/// The component is copied under its own data object's use lock, shared, and
/// added under the list's, alone.
inline DataComponentBase* addComponentCopy(DataComponentList& list, const DataComponentBase& component)
{
	std::unique_ptr<DataComponentBase> copy;
	{
		const VisionPython::DataUseLock copying(component.owner(), DataAccess::Read);
		copy = component.clone();
	}
	if (!copy)
		throw std::runtime_error("DataComponent could not be cloned.");
	const VisionPython::DataUseLock adding(list.parent(), DataAccess::Write);
	return list.add(copy);
}

template <typename T>
void registerDataComponent(const std::string& name)
{
	namespace py = pybind11;
	py::class_<DataComponentList> cls(py::object(py::module_::import("kestrava").attr("DataComponentList")));

	// Both return components that live inside the list: reference_internal
	// keeps the list (and through it its data object) alive while Python
	// holds the component.
	// (reference_internal is def_property_readonly's own default)
	cls.def_property_readonly(name.c_str(), VisionPython::reading([](const DataComponentList& list) -> T* { return list.get<T>(); }));
	cls.def(
		"add",
		[](DataComponentList& list, const T& component) -> DataComponentBase* { return addComponentCopy(list, component); },
		"Adds a copy of the component to the component list and returns a reference to the copy.",
		py::return_value_policy::reference_internal);
}

}    // namespace PySDKDevTools
}    // namespace Kestrava
