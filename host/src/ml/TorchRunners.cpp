// The "torch" engine's runners for the flow and depth models, installed when
// the algorithm library loads and finds the engine library beside itself:
// the flow runner here, the depth runner by the depth algorithm, which takes
// it from depthRunner (the engine includes nothing of the stereo area, which
// calls the engine).
#include <kestrava/algorithms/LogCategories.h>
#include "TorchEngine.h"

#include <kestrava/algorithms/ml/MonocularDepthModelRunner.h>
#include <kestrava/algorithms/opticalflow/OpticalFlowAlgorithm.h>
#include <kestrava/core/AfterFork.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/ML.h>
#include <kestrava/data/Image.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>
#include <kestrava/data/SharedImageSet.h>

#include <opencv2/core.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

namespace Kestrava {
namespace TorchEngine {

namespace {

const char* const kLogCategory = LogCategory::ML;
// the resolution (height x width) the flow models are run at when the
// settings ask for the training resolution
const int kFlowModelHeight = 368;
const int kFlowModelWidth = 496;

/// The last flow of each model computed with the settings asking to
/// initialise from the previous computation: where the next such run starts,
/// in a forked child too.
struct PreviousFlows
{
	std::mutex mutex;
	std::map<std::string, std::vector<float>> byModel;
};

class FlowRunner : public Vision::OpticalFlowModelRunner
{
public:
	void run(const std::string& modelName, const Properties& settings, const Image& first, const Image& second,
			 std::shared_ptr<Image>& flow, std::shared_ptr<Image>& uncertainty) override
	{
		const bool raft = modelName == "Optical Flow RAFT";
		if (!raft && modelName != "Optical Flow SEARAFT")
			throw std::invalid_argument("no flow model is called '" + modelName + "'");
		const bool resize = settings.paramOr<bool>("resizeToDefaultResolution", true);
		const bool fromPrevious = raft && settings.paramOr<bool>("initializeFromPreviousComputation", false);
		const int refinements = raft ? settings.paramOr<int>("numRefinements", 0) : 0;
		const std::string file = raft ? "optical_flow_raft.pt"
									  : (settings.paramOr<bool>("useLargerModel", false) ? "optical_flow_searaft_large.pt"
																						  : "optical_flow_searaft.pt");
		// a missing model file is refused (IncompatibleError), not a failed run
		const std::string path = modelPath(modelName, file);
		auto& [mutex, previous] = AfterFork::keptWhole<PreviousFlows>();
		std::vector<float> initial;
		if (fromPrevious)
		{
			std::lock_guard<std::mutex> lock(mutex);
			initial = previous[modelName];
		}
		Displacement result = runPairModel(path, first, second, false, resize, kFlowModelHeight, kFlowModelWidth,
										   refinements, initial);
		const cv::Mat field(first.height(), first.width(), CV_32FC2, result.field.data());
		flow = ImageOpenCV::copyToImage(field, &first);
		if (!raft && !result.uncertainty.empty())
			uncertainty = ImageOpenCV::copyToImage(
				cv::Mat(first.height(), first.width(), CV_32F, result.uncertainty.data()), &first);
		// kept only for the calls that ask to start from it
		if (fromPrevious)
		{
			std::lock_guard<std::mutex> lock(mutex);
			previous[modelName] = std::move(result.field);
		}
	}
};

class DepthRunner : public MonocularDepthModelRunner
{
public:
	std::vector<std::shared_ptr<Image>> run(const std::string& method, const Properties&,
											const SharedImageSet& images) override
	{
		const std::string path = modelPath(method, "depth_anything_v2_small.pt");
		backend();
		std::vector<std::shared_ptr<Image>> depths;
		for (int i = 0; i < images.size(); ++i)
		{
			const Image& image = *images.get(i)->img();
			std::vector<Tensor> inputs{imageTensor(image)};
			const std::vector<int64_t> expected{1, 1, image.height(), image.width()};
			const ShapeCheck check = [&](const std::vector<std::vector<int64_t>>& shapes) {
				if (shapes.size() != 1)
				{
					Tensor want;
					want.shape = expected;
					throw std::runtime_error("the model returned " + std::to_string(shapes.size()) +
											 " tensors, expected one of shape " + want.shapeText());
				}
				requireShape(shapes[0], expected, "a depth");
			};
			std::vector<Tensor> outputs = runModel(path, inputs, check);
			depths.push_back(ImageOpenCV::copyToImage(
				cv::Mat(image.height(), image.width(), CV_32F, outputs[0].values.data()), &image));
		}
		return depths;
	}
};

/// Registers the engine and its flow runner when the engine library is
/// present.
struct RegisterAtLoad
{
	RegisterAtLoad()
	{
		if (!libraryPresent())
			return;
		ML::Engine::registerEngine("torch");
		Vision::OpticalFlowAlgorithm::setModelRunner("torch", std::make_shared<FlowRunner>());
	}
} registerAtLoad;

}    // namespace

std::shared_ptr<MonocularDepthModelRunner> depthRunner()
{
	return std::make_shared<DepthRunner>();
}

}    // namespace TorchEngine
}    // namespace Kestrava
