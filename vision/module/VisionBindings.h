#pragma once
// The object that registers everything of the vision module, in a fixed order.

#include "module/Steps.h"

#include <kestrava/bindings/BindingsInterface.h>

#include <pybind11/pybind11.h>

namespace Kestrava {

class VisionBindings : public PySDKDevTools::BindingsInterface
{
public:
	/// Creates the class PoseGraphOptimization on `m` before anything else:
	/// later steps nest into and extend it.
	explicit VisionBindings(pybind11::module_& m);
	~VisionBindings() override = default;

	/// Runs the registration steps in their fixed order.
	void bind() override;

private:
	void createMembersDocumentation();

	pybind11::module_& m_module;
	pybind11::class_<PoseGraphOptimization> m_poseGraphOptimization;
};

}    // namespace Kestrava
