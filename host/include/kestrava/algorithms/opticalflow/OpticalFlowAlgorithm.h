#pragma once
// OpticalFlowAlgorithm: dense optical flow between consecutive images with a
// learned flow model (see OpticalFlowModels.h for the models' settings).
//
// A set of n images gives an image set named "OpticalFlow" of n-1 two-channel
// 32-bit float images (flow in x and y, in pixels, from image i to image i+1)
// and, when the model yields one, a set named "OpticalFlowUncertainty" of
// n-1 one-channel images. With a mask label other than -1, flow is NaN where
// the mask of image i holds another value; with removeInvalidFlow, flow that
// leads outside the image is NaN.
//
// The model runs on a machine-learning engine (ML::Engine). An engine that
// can run flow models registers a runner for them here under its engine name;
// the configuration names the backend ("ML backend"). The "torch" engine
// registers one when its library is present; without a runner compute()
// throws PySDKDevTools::IncompatibleError and the images are never touched.
//
// Failures follow the algorithm base's rule (Algorithm.h): inputs that no
// longer fit end the run with InvalidInput, a model that fails with Error,
// each with the reason (failureReason) and a warning in the log.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/core/Properties.h>
#include <kestrava/data/SharedImageSet.h>

#include <memory>
#include <string>

namespace Kestrava {
namespace Vision {

/// How an engine runs a flow model on one pair of images.
class OpticalFlowModelRunner
{
public:
	virtual ~OpticalFlowModelRunner();
	/// Flow (two-channel float, the size of `first`) from `first` to
	/// `second`, and the uncertainty when the model yields one (else left
	/// null). `settings` holds the model's parameters. Throws on failure,
	/// with the reason: std::invalid_argument for images or settings the model
	/// cannot take, PySDKDevTools::IncompatibleError for a model this host
	/// cannot run, another std::exception when the model fails.
	virtual void run(const std::string& modelName, const Properties& settings, const Image& first, const Image& second,
					 std::shared_ptr<Image>& flow, std::shared_ptr<Image>& uncertainty) = 0;
};

class OpticalFlowAlgorithm : public Algorithm
{
public:
	/// `masks` may be null. Both must outlive the algorithm.
	OpticalFlowAlgorithm(SharedImageSet* images, SharedImageSet* masks);
	~OpticalFlowAlgorithm() override;

	/// [images, masks]: at least two images of one size, single slice; the
	/// masks (or null) one single-channel image of that size per image.
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// Why createCompatible refuses `data`, with what to pass instead; "" when
	/// it takes it.
	static std::string refusal(const DataList& data);

	/// Adds the sub-property "Optical Flow Parameters" holding the model's
	/// settings and "ML model types" with the "ML backend" text (attribute
	/// "values": the backends the models run on).
	void configuration(Properties* properties) const override;
	void configure(const Properties* properties) override;

	void compute() override;
	std::string name() const override { return "Optical Flow"; }
	const char* logCategory() const override { return LogCategory::OpticalFlow; }

	/// Makes `runner` run flow models on the engine `engine` (null removes it).
	static void setModelRunner(const std::string& engine, std::shared_ptr<OpticalFlowModelRunner> runner);
	/// The runner of the engine `engine`, or null.
	static std::shared_ptr<OpticalFlowModelRunner> modelRunner(const std::string& engine);

	Parameter<int> p_maskLabel{"maskLabel", -1, this};
	Parameter<bool> p_removeInvalidFlow{"removeInvalidFlow", false, this};
	Parameter<std::string> p_modelName{"modelName", "Optical Flow RAFT", this};

private:
	void estimate();
	void applyMask(int pair, Image& flow) const;

	SharedImageSet* m_images;
	SharedImageSet* m_masks;
	Properties m_modelSettings;
	std::string m_backend = "torch";
};

}    // namespace Vision
}    // namespace Kestrava
