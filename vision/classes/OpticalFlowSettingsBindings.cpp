/*
 * Exposes two optical flow model settings to Python, one for RAFT and one for SEA-RAFT. Each gets
 * a constructor with keyword defaults, a docstring assembled with fmt from shared per-parameter
 * texts, read/write properties for its fields, and a read-only has_uncertainty flag. The same text
 * strings feed both the constructor docstrings and the property docstrings, so the two
 * descriptions of each setting always match. The two classes share only the resize flag and the
 * uncertainty property.
 */
#include "classes/VisionClassRegistration.h"
#include "module/Docstrings.h"
#include "module/ParameterProperty.h"

#include <kestrava/algorithms/opticalflow/OpticalFlowModels.h>
#include <kestrava/bindings/Dedent.h>

#include <fmt/format.h>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

// Shared by both model classes; the only requirement is that Model provides a const
// hasUncertainty().
template <typename Model>
void uncertaintyProperty(py::class_<Model>& cls, const std::string& text)
{
	// No setter is bound, so assigning to has_uncertainty from Python raises AttributeError.
	cls.def_property_readonly(
		"has_uncertainty", [](const Model& model) { return model.hasUncertainty(); }, text.c_str());
}

}    // namespace

void bindOpticalFlowSettings(py::module_& m)
{
	// Each text is built once and used twice: inside a constructor docstring and as a property
	// docstring.
	const std::string initializeDoc = doc("If `True`, it stores the computed optical flow internally and subsequent "
										  "calls will initialize the computation from the previously stored flow.");
	const std::string refinementsDoc = doc("Setting to a value 'n' > 0 will perform 'n'-many optical flow refinement "
										   "steps on top of the flow computed at n-1'th step.");
	const std::string resizeDoc = doc("Resize images to match the size used during training. It is recommended to "
									  "keep this set to `True`, as the ML model was trained on lower-resolution images.");
	const std::string uncertaintyDoc = doc("If ``True``. Then optical flow estimation will return an uncertainty map.");
	const std::string largerModelDoc = doc("Use large models if available.");

	// No Python base class is declared, so OpticalFlowRAFTSettings stands alone in Python.
	py::class_<OpticalFlowRAFT> raft(m, "OpticalFlowRAFTSettings");
	// The factory returns a unique_ptr, which pybind11 moves into the instance's default holder.
	// The defaults are no previous-flow reuse, 0 refinements and resizing enabled.
	raft.def(py::init([](bool initializeFromPrevious, int numRefinements, bool resizeToDefault) {
				 auto model = std::make_unique<OpticalFlowRAFT>();
				 model->initializeFromPreviousComputation = initializeFromPrevious;
				 model->numRefinements = numRefinements;
				 model->resizeToDefaultResolution = resizeToDefault;
				 return model;
			 }),
			 py::arg("initialize_from_previous_computation") = false, py::arg("num_refinements") = 0,
			 py::arg("resize_to_default_resolution") = true,
			 PySDKDevTools::dedent(fmt::format(R"doc(
				Implementation of a learning based optical flow algorithm based on `RAFT: Recurrent All-Pairs Field Transforms for Optical Flow <https://arxiv.org/abs/2003.12039>`_.

				Parameters:
					initialize_from_previous_computation: {}
					num_refinements: {}
					resize_to_default_resolution: {}
			)doc",
										   initializeDoc, refinementsDoc, resizeDoc),
								   true)
				 .c_str());
	// Rebinding each field as a property lets values given to the constructor be read and changed
	// afterwards.
	defParameter(raft, "initialize_from_previous_computation", &OpticalFlowRAFT::initializeFromPreviousComputation,
					  initializeDoc);
	defParameter(raft, "num_refinements", &OpticalFlowRAFT::numRefinements, refinementsDoc);
	defParameter(raft, "resize_to_default_resolution", &OpticalFlowRAFT::resizeToDefaultResolution, resizeDoc);
	uncertaintyProperty(raft, uncertaintyDoc);

	// SEA-RAFT has no refinement count or previous-flow option, so its bindings cover only the
	// model size and resize flags.
	py::class_<OpticalFlowSEARAFT> seaRaft(m, "OpticalFlowSEARAFTSettings");
	// The defaults are the smaller model (use_larger_model False) and resizing enabled, matching
	// RAFT's resize default.
	seaRaft.def(py::init([](bool useLargerModel, bool resizeToDefault) {
					auto model = std::make_unique<OpticalFlowSEARAFT>();
					model->useLargerModel = useLargerModel;
					model->resizeToDefaultResolution = resizeToDefault;
					return model;
				}),
				py::arg("use_larger_model") = false, py::arg("resize_to_default_resolution") = true,
				PySDKDevTools::dedent(fmt::format(R"doc(
				Implementation of a learning based optical flow algorithm (a variant of RAFT) based on `SEA-RAFT: Simple, Efficient, Accurate RAFT for Optical Flow <https://arxiv.org/abs/2405.14793>`_.

				Parameters:
					use_larger_model: {}
					resize_to_default_resolution: {}
			)doc",
												  largerModelDoc, resizeDoc),
									  true)
					.c_str());
	// Like the RAFT fields, these properties share their texts with the constructor docstring
	// above.
	defParameter(seaRaft, "use_larger_model", &OpticalFlowSEARAFT::useLargerModel, largerModelDoc);
	defParameter(seaRaft, "resize_to_default_resolution", &OpticalFlowSEARAFT::resizeToDefaultResolution,
					  resizeDoc);
	// This is the same read-only flag as RAFT's, with the same docstring.
	uncertaintyProperty(seaRaft, uncertaintyDoc);
}

}    // namespace VisionPython
}    // namespace Kestrava
