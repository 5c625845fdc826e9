#pragma once
// Monocular depth estimation: methods (their settings) and the algorithm
// that runs one on every image of a set.
//
// The methods are learned models. A model runs only where a runner for it is
// registered (setModelRunner, MonocularDepthModelRunner.h): the "torch"
// engine's runner is registered when the engine's library is present. Without one compute() throws
// PySDKDevTools::IncompatibleError naming the model, after checking its
// inputs, and never makes up depth.
//
// Outputs: an image set named "Depth" (modality Depth) with one 32-bit float
// depth image per input image, as the model gives them, then, with
// `p_exportPointClouds` and a usable camera calibration on the input, one
// dense point cloud per depth image of the input's image size, coloured from
// its image (DepthBackProjection.h).

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>
#include <kestrava/algorithms/ml/MonocularDepthModelRunner.h>
#include <kestrava/core/Configurable.h>
#include <kestrava/core/Parameter.h>
#include <kestrava/core/Properties.h>

#include <memory>
#include <string>
#include <vector>

namespace Kestrava {

class Image;
class SharedImageSet;

class MonocularDepthEstimation : public Configurable
{
public:
	~MonocularDepthEstimation() override;
	/// The method's name, as the algorithm's method name parameter selects it.
	virtual std::string name() const = 0;
	/// A new method with default settings for `name`, or null.
	static std::unique_ptr<MonocularDepthEstimation> create(const std::string& name);
};

/// Depth Anything V2, small model.
class MonocularDepthEstimationDepthAnything : public MonocularDepthEstimation
{
public:
	MonocularDepthEstimationDepthAnything() = default;
	std::string name() const override { return "Depth Anything V2 Small"; }
};

class MonocularDepthEstimationAlgorithm : public Algorithm
{
public:
	/// Works on `images` without owning them; they must outlive the algorithm.
	explicit MonocularDepthEstimationAlgorithm(SharedImageSet* images);
	~MonocularDepthEstimationAlgorithm() override;

	/// True for one image set, not null, of at least one image, every one
	/// present and one a depth model takes (2D, 1, 3 or 4 channels of 8-bit,
	/// 16-bit or float32 values).
	static bool createCompatible(const DataList& data, Algorithm** algorithm);
	/// Why createCompatible refuses `data`, with what to pass instead; "" when
	/// it takes it.
	static std::string refusal(const DataList& data);

	std::string name() const override { return "Monocular Depth Estimation"; }
	const char* logCategory() const override { return LogCategory::MonocularDepth; }

	/// The parameters, then the sub-property "Depth Estimation Parameters"
	/// with the settings of the method named by `p_methodName`.
	void configuration(Properties* properties) const override;
	/// The parameters first, then the method's settings from "Depth
	/// Estimation Parameters".
	void configure(const Properties* properties) override;

	/// Status 0 on success; InvalidInput for inputs that no longer fit or an
	/// unknown method name; Error when the model fails. Throws
	/// PySDKDevTools::IncompatibleError when no runner can run the method.
	void compute() override;

	/// Makes `runner` run the method called `method` (null removes it).
	static void setModelRunner(const std::string& method, std::shared_ptr<MonocularDepthModelRunner> runner);
	/// The runner of the method called `method`, or null.
	static std::shared_ptr<MonocularDepthModelRunner> modelRunner(const std::string& method);

	Parameter<bool> p_exportPointClouds{"exportPointClouds", true, this};
	Parameter<std::string> p_methodName{"methodName", "Depth Anything V2 Small", this};

private:
	void estimate();

	SharedImageSet* m_images;
	std::unique_ptr<MonocularDepthEstimation> m_method;
};

}    // namespace Kestrava
