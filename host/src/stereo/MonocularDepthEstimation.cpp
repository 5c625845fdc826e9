/*
 * Estimates a depth image for each input image with a learned model, and can back-project each one
 * into a coloured point cloud. A process-wide registry maps method names to model runners. The
 * torch runner is added at load time when its library is present, and setModelRunner adds or
 * replaces runners. The algorithm keeps a MonocularDepthEstimation method object whose settings
 * are written and read under one properties block. estimate checks the images, matches the method
 * to p_methodName, runs that method's runner, and outputs a Depth set followed by any point
 * clouds.
 */
#include "StereoDetail.h"
#include "ml/TorchEngine.h"

#include <kestrava/algorithms/stereo/DepthBackProjection.h>
#include <kestrava/algorithms/stereo/MonocularDepthEstimation.h>
#include <kestrava/core/NamedRegistry.h>
#include <kestrava/data/PointCloud.h>

#include <algorithm>

namespace Kestrava {

namespace {

const char* const kMethodSettings = "Depth Estimation Parameters";

/// The runners by method name.
NamedRegistry<MonocularDepthModelRunner>& runners()
{
	// A function-local static, so the registry is built before g_torchRunnerInstalled's
	// initialiser uses it, whatever the order in which files are initialised.
	static NamedRegistry<MonocularDepthModelRunner> r;
	return r;
}

/// Installs the "torch" engine's runner when the algorithm library loads and
/// finds the engine library beside itself.
[[maybe_unused]] const bool g_torchRunnerInstalled = [] {
	// When the library is absent nothing is registered, and estimate then reports the model as
	// unavailable.
	if (TorchEngine::libraryPresent())
		runners().set("Depth Anything V2 Small", TorchEngine::depthRunner());
	return true;
}();

/// Why a depth model cannot take the images of `images`, with what to pass
/// instead; "" when it can (TorchEngine::imageTensor: grey ones are repeated
/// to RGB, alpha is dropped, other depths than 8 bits are stretched).
std::string unestimableReason(const SharedImageSet* images)
{
	return imageSetRefusal(images, false, TorchEngine::kImagesTaken, TorchEngine::takesImage);
}

}    // namespace

MonocularDepthEstimation::~MonocularDepthEstimation() = default;

std::unique_ptr<MonocularDepthEstimation> MonocularDepthEstimation::create(const std::string& name)
{
	// The only name that yields a method; any other name gives null, which estimate reports as
	// unknown.
	if (name == "Depth Anything V2 Small")
		return std::make_unique<MonocularDepthEstimationDepthAnything>();
	return nullptr;
}

// The method is made from p_methodName's value at construction; estimate aligns it with the name
// again before each run.
MonocularDepthEstimationAlgorithm::MonocularDepthEstimationAlgorithm(SharedImageSet* images)
	: m_images(images)
	, m_method(MonocularDepthEstimation::create(p_methodName))
{
}

MonocularDepthEstimationAlgorithm::~MonocularDepthEstimationAlgorithm() = default;

bool MonocularDepthEstimationAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	if (!refusal(data).empty())
		return false;
	if (algorithm)
		*algorithm = new MonocularDepthEstimationAlgorithm(static_cast<SharedImageSet*>(data[0]));
	return true;
}

std::string MonocularDepthEstimationAlgorithm::refusal(const DataList& data)
{
	if (data.size() != 1)
		return "depth estimation takes one image set";
	return unestimableReason(dynamic_cast<const SharedImageSet*>(data[0]));
}

void MonocularDepthEstimationAlgorithm::configuration(Properties* properties) const
{
	Algorithm::configuration(properties);
	StereoDetail::writeMethodSettings(m_method.get(), p_methodName, properties, kMethodSettings);
}

void MonocularDepthEstimationAlgorithm::configure(const Properties* properties)
{
	Algorithm::configure(properties);
	StereoDetail::configureMethod(m_method, p_methodName, properties, kMethodSettings);
}

void MonocularDepthEstimationAlgorithm::setModelRunner(const std::string& method,
													   std::shared_ptr<MonocularDepthModelRunner> runner)
{
	runners().set(method, std::move(runner));
}

std::shared_ptr<MonocularDepthModelRunner> MonocularDepthEstimationAlgorithm::modelRunner(const std::string& method)
{
	return runners().get(method);
}

void MonocularDepthEstimationAlgorithm::compute()
{
	m_output = OwningDataList();
	runGuarded("monocular depth estimation", [this] { estimate(); });
}

void MonocularDepthEstimationAlgorithm::estimate()
{
	if (const std::string reason = unestimableReason(m_images); !reason.empty())
		throw std::invalid_argument(reason);
	// The name may have changed since construction or configure, so the method object is brought
	// in line with it before the null check below.
	StereoDetail::followMethodName(m_method, p_methodName);
	if (!m_method)
		throw std::invalid_argument("there is no depth estimation method called '" + p_methodName.value() + "'");
	// Runners are looked up by the method's own name. A known method without a registered runner
	// is an IncompatibleError, not an invalid argument.
	const std::shared_ptr<MonocularDepthModelRunner> runner = runners().get(m_method->name());
	if (!runner)
	{
		const std::string message = m_method->name() + " model is not available in this build";
		throw PySDKDevTools::IncompatibleError(message.c_str());
	}

	Properties settings;
	m_method->configuration(&settings);
	// Only the non-null images the runner returns are added, so the depth set may hold fewer
	// images than the input.
	auto depths = StereoDetail::emptyCopy(*m_images);
	depths->setName("Depth");
	depths->setModality(Data::Depth);
	for (std::shared_ptr<Image>& depth : runner->run(m_method->name(), settings, *m_images))
		if (depth)
			depths->add(std::make_shared<SharedImage>(std::move(depth)));

	const auto camera = StereoCalibration::camera(*m_images);
	std::vector<std::unique_ptr<PointCloud>> clouds;
	// Clouds are made only when they are asked for and the input carries a usable camera; the min
	// keeps the indices valid when there are fewer depths than images.
	if (p_exportPointClouds && camera)
		for (int i = 0; i < std::min(depths->size(), m_images->size()); ++i)
			clouds.push_back(StereoDetail::colouredCloud(*depths->get(i)->img(), *camera, *m_images->get(i)->img()));
	// The depth set is output first, then the clouds in image order.
	addOutput(std::move(depths));
	for (auto& cloud : clouds)
		addOutput(std::move(cloud));
}

}    // namespace Kestrava
