#pragma once
// Settings of the learned optical-flow models. They only describe a model:
// running one needs a machine-learning engine that can load it, which
// ML::Engine reports ("torch": the TorchScript files optical_flow_raft.pt,
// optical_flow_searaft.pt and optical_flow_searaft_large.pt in the folders of
// KESTRAVA_MODELS); without one the optical-flow estimation refuses to run.

#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>

#include <string>

namespace Kestrava {

class OpticalFlowModel : public Configurable
{
public:
	~OpticalFlowModel() override = default;
	virtual std::string name() const = 0;
	/// Whether the model also yields an uncertainty map next to the flow.
	virtual bool hasUncertainty() const = 0;
};

/// Recurrent all-pairs field transforms.
class OpticalFlowRAFT : public OpticalFlowModel
{
public:
	OpticalFlowRAFT() = default;
	std::string name() const override { return "Optical Flow RAFT"; }
	bool hasUncertainty() const override { return false; }

	/// Start from the flow of the previous call instead of from zero.
	Parameter<bool> initializeFromPreviousComputation{"initializeFromPreviousComputation", false, this};
	/// Extra refinement steps on top of the computed flow.
	Parameter<int> numRefinements{"numRefinements", 0, this};
	/// Resize the images to the resolution the model was trained on.
	Parameter<bool> resizeToDefaultResolution{"resizeToDefaultResolution", true, this};
};

/// The simpler, faster variant of RAFT that also estimates its uncertainty.
class OpticalFlowSEARAFT : public OpticalFlowModel
{
public:
	OpticalFlowSEARAFT() = default;
	std::string name() const override { return "Optical Flow SEARAFT"; }
	bool hasUncertainty() const override { return true; }

	/// Use the larger model where one is available.
	Parameter<bool> useLargerModel{"useLargerModel", false, this};
	/// Resize the images to the resolution the model was trained on.
	Parameter<bool> resizeToDefaultResolution{"resizeToDefaultResolution", true, this};
};

}    // namespace Kestrava
