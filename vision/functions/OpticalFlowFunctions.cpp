// estimate_optical_flow: registered only when the "torch" engine is.
#include "functions/FunctionSteps.h"
#include "module/InputRefusal.h"
#include "module/ModuleLog.h"
#include "module/RunTemplates.h"

#include <kestrava/algorithms/opticalflow/OpticalFlowModels.h>
#include <kestrava/algorithms/opticalflow/OpticalFlowAlgorithm.h>
#include <kestrava/bindings/Dedent.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/ML.h>
#include <kestrava/core/PropertiesIO.h>
#include <kestrava/core/String.h>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include <memory>
#include <tuple>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

namespace {

using Vision::MLHelpers::MLModelType;
using FlowResult = std::tuple<std::shared_ptr<SharedImageSet>, std::shared_ptr<SharedImageSet>>;

// Docstring attached only to the SEARAFT overload.
const char* const kOpticalFlowDoc = R"doc(
	Estimates the dense optical flow between consecutive images. A set of n images gives a set of n-1 images of two channels, the flow in x and in y direction: the first between the first and the second image, the second between the second and the third image, and so on.

	Parameters:
		images: input images.
		optical_flow: settings of the optical flow method; the method is determined by the type of the settings.
		ml_model_type: machine learning backend the model runs on.
		masks: optional masks, one per input image.
		mask_label: if different to -1, then masks are applied to the output disparity map.
		remove_invalid_flow: if True, the flow of pixels that are transformed outside of the image is set to NaN.

	Returns:
		tuple[SharedImageSet, SharedImageSet | None]: the optical flow image set, and the uncertainty field if available, otherwise ``None``.)doc";

// Marked [[noreturn]], so each check that calls it ends its path here without a return.
[[noreturn]] void incompatible(const std::string& message)
{
	throw PySDKDevTools::IncompatibleError(message.c_str());
}

/// Points the tree at the backend of `type`, after checking that the
/// model can run on it.
void selectBackend(Properties& tree, const std::string& settingsName, MLModelType type)
{
	// With false, either lookup can yield null. A missing level at either depth ends in the same
	// IncompatibleError.
	Properties* model = tree.subProperties("Optical Flow Parameters", false);
	Properties* types = model ? model->subProperties("ML model types", false) : nullptr;
	if (!types)
		incompatible(fmt::format("Could not find 'ML model Types' subProperty of '{}'", settingsName));
	std::string backend;
	if (!types->param<std::string>("ML backend", backend))
		incompatible(fmt::format("Could not find parameter 'ML backend' for  'ML model Types' Property of '{}'",
								 settingsName));
	// The backends the model allows come from this attribute's text, and the wanted name is
	// searched in it as a substring.
	const std::optional<std::string> values = types->paramAttribute("ML backend", "values");
	if (!values)
		incompatible(fmt::format("Could not extract available ML backends for '{}'", settingsName));
	const std::string wanted = Vision::MLHelpers::modelTypeToString(type);
	if (!String::contains(*values, wanted))
		incompatible(fmt::format("model type '{}' is not supported for '{}'. Available types: [{}]", wanted,
								 settingsName, *values));
	// Written only after every check has passed, so a refused model type leaves the tree
	// unchanged.
	types->setParam<std::string>("ML backend", wanted);
}

/// The last set named "OpticalFlow" and the last named "OpticalFlowUncertainty".
FlowResult pickFlowOutputs(Vision::OpticalFlowAlgorithm& algorithm)
{
	// takeOutput hands the outputs over. The loop moves each matching set out, and a later set
	// with the same name replaces an earlier one.
	OwningDataList outputs = algorithm.takeOutput();
	std::shared_ptr<SharedImageSet> flow, uncertainty;
	for (auto& set : outputs.extractAllImages(Data::Any, Data::Undefined))
	{
		if (set->name() == "OpticalFlow")
			flow = std::move(set);
		else if (set->name() == "OpticalFlowUncertainty")
			uncertainty = std::move(set);
	}
	// Only the flow is required; a missing uncertainty stays null and reaches Python as None.
	if (!flow)
		throw PySDKDevTools::AlgorithmExecutionError("Could not extract optical flow shared image set.");
	return {std::move(flow), std::move(uncertainty)};
}

FlowResult estimateOpticalFlow(SharedImageSet* images, const OpticalFlowModel* settings, MLModelType type,
							   SharedImageSet* masks, int maskLabel, bool removeInvalidFlow)
{
	// A Python None passed for the settings arrives here as null.
	if (!settings)
		incompatible("Invalid OpticalFlow settings.");
	const DataUseLock inUse{{images, DataAccess::Read}, {masks, DataAccess::Read}};
	// Images and masks are checked together, before any configuration work.
	requireCompatible<Vision::OpticalFlowAlgorithm>(DataList{images, masks}, LogCategory::OpticalFlow,
													"estimate_optical_flow");
	Vision::OpticalFlowAlgorithm algorithm(images, masks);
	// These are set before configuration() dumps the parameters. The tree therefore carries them,
	// and configure() below writes them back unchanged instead of restoring older values.
	algorithm.p_maskLabel = maskLabel;
	algorithm.p_removeInvalidFlow = removeInvalidFlow;
	algorithm.p_modelName = settings->name();

	Properties tree;
	algorithm.configuration(&tree);
	// true creates the subtree if it is missing. The settings fill it, then selectBackend reads it
	// back and adds the backend.
	settings->configuration(tree.subProperties("Optical Flow Parameters", true));
	selectBackend(tree, settings->name(), type);
	// The whole tree, with the settings and backend included, is applied in one step.
	algorithm.configure(&tree);
	logConfiguration(algorithm, "Optical flow configuration:");

	runAlgorithm(algorithm);
	// Runs only after configure, and the outputs are taken once the run returns.
	return pickFlowOutputs(algorithm);
}

template <typename Settings>
void bindOpticalFlowAlgorithm(py::module_* m, bool withDocstring)
{
	// Each Settings type forms its own overload, chosen by the Python type of optical_flow.
	// Settings* converts to the OpticalFlowModel* that estimateOpticalFlow takes.
	m->def(
		"estimate_optical_flow",
		[](SharedImageSet* images, const Settings* settings, MLModelType type, SharedImageSet* masks, int maskLabel,
		   bool removeInvalidFlow) {
			return estimateOpticalFlow(images, settings, type, masks, maskLabel, removeInvalidFlow);
		},
		py::arg("images"), py::arg("optical_flow"), py::kw_only(), py::arg("ml_model_type") = MLModelType(0),
		py::arg("masks") = py::none(), py::arg("mask_label") = -1, py::arg("remove_invalid_flow") = false,
		withDocstring ? PySDKDevTools::dedent(kOpticalFlowDoc, true).c_str() : "");
}

}    // namespace

void bindOpticalFlowFunctions(py::module_& m)
{
	// RAFT is registered without a docstring; only the SEARAFT overload carries the text.
	bindOpticalFlowAlgorithm<OpticalFlowRAFT>(&m, false);
	bindOpticalFlowAlgorithm<OpticalFlowSEARAFT>(&m, true);
}

}    // namespace VisionPython
}    // namespace Kestrava
