/*
 * Estimates dense optical flow from each image of a set to the next by handing every pair to a
 * model runner looked up by engine name, then turns rejected flow vectors into NaN. refusal checks
 * the inputs, both for createCompatible and again at the start of estimate, so a mismatch surfaces
 * as a readable message. configure and configuration move the model settings and the backend name
 * in and out of an "Optical Flow Parameters" block. compute clears the output and runs estimate,
 * which yields n-1 flows for n images and an uncertainty set only when every pair gave one.
 */
#include <kestrava/algorithms/opticalflow/OpticalFlowAlgorithm.h>

#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>
#include <kestrava/core/ML.h>
#include <kestrava/core/NamedRegistry.h>
#include <kestrava/core/String.h>

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace Kestrava {
namespace Vision {

namespace {

const char* const kModelSettings = "Optical Flow Parameters";
const char* const kModelTypes = "ML model types";
const char* const kBackend = "ML backend";
// the learned flow models run on this runtime only
const char* const kBackendValues = "torch";

/// The runners by engine name.
NamedRegistry<OpticalFlowModelRunner>& runners()
{
	// A function-local static, built on first use and shared by setModelRunner, modelRunner and
	// runnerFor for the whole process.
	static NamedRegistry<OpticalFlowModelRunner> r;
	return r;
}

std::shared_ptr<OpticalFlowModelRunner> runnerFor(const std::string& engine)
{
	// A runner set for an engine counts only when ML::Engine reports that engine registered;
	// otherwise this yields null and estimate throws IncompatibleError.
	return ML::Engine::isRegistered(engine, true, 0) ? runners().get(engine) : nullptr;
}

const Image* imageAt(const SharedImageSet* set, int i)
{
	const SharedImage* shared = set ? set->get(i) : nullptr;
	return shared ? shared->img() : nullptr;
}

bool sameSize(const Image& a, const Image& b)
{
	return a.width() == b.width() && a.height() == b.height();
}

/// "640x480", for messages.
std::string sizeText(const Image& image)
{
	return std::to_string(image.width()) + "x" + std::to_string(image.height());
}

/// A mask value as a number, whatever the mask's pixel type.
double maskValue(const Image& mask, size_t index)
{
	// index counts pixels, not bytes: each case reads the buffer as its own element type, so index
	// 3 of a UShort mask reads bytes 6 and 7. refusal allows only single-channel masks, so pixel
	// and element index agree.
	const auto* bytes = static_cast<const uint8_t*>(mask.data());
	switch (mask.pixelType())
	{
	case PixelType::UByte: return bytes[index];
	case PixelType::Byte: return reinterpret_cast<const int8_t*>(bytes)[index];
	case PixelType::UShort: return reinterpret_cast<const uint16_t*>(bytes)[index];
	case PixelType::Short: return reinterpret_cast<const int16_t*>(bytes)[index];
	case PixelType::Int: return reinterpret_cast<const int32_t*>(bytes)[index];
	case PixelType::UInt: return reinterpret_cast<const uint32_t*>(bytes)[index];
	case PixelType::Float: return reinterpret_cast<const float*>(bytes)[index];
	case PixelType::Double: return reinterpret_cast<const double*>(bytes)[index];
	// NaN never equals a label, so applyMask blanks every pixel of a mask whose pixel type is not
	// listed.
	default: return std::numeric_limits<double>::quiet_NaN();
	}
}

bool isFlowImage(const Image* flow, const Image& like)
{
	// The layout applyMask writes through: two interleaved floats per pixel, one slice, the size
	// of the first image of the pair.
	return flow && flow->pixelType() == PixelType::Float && flow->channels() == 2 && flow->slices() == 1 &&
		   sameSize(*flow, like);
}

}    // namespace

OpticalFlowModelRunner::~OpticalFlowModelRunner() = default;

OpticalFlowAlgorithm::OpticalFlowAlgorithm(SharedImageSet* images, SharedImageSet* masks)
	: m_images(images)
	, m_masks(masks)
{
}

OpticalFlowAlgorithm::~OpticalFlowAlgorithm() = default;

bool OpticalFlowAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	// With a null algorithm this only tests whether the data fits.
	if (!refusal(data).empty())
		return false;
	if (algorithm)
		*algorithm = new OpticalFlowAlgorithm(static_cast<SharedImageSet*>(data[0]),
											  data.size() == 2 ? static_cast<SharedImageSet*>(data[1]) : nullptr);
	return true;
}

std::string OpticalFlowAlgorithm::refusal(const DataList& data)
{
	if (data.size() < 1 || data.size() > 2)
		return "optical flow takes an image set and, optionally, a set of masks";
	const auto* images = dynamic_cast<const SharedImageSet*>(data[0]);
	const auto* masks = data.size() == 2 ? dynamic_cast<const SharedImageSet*>(data[1]) : nullptr;
	if (!images)
		return "the image set is missing: pass a set of at least two images of one size";
	if (images->size() < 2)
		return "the image set holds " + String::countOf(images->size(), "image") +
			   ": the flow is estimated from each image to the next, so pass at least two images of one size";
	// A null second entry passes and means no masks; only a non-null entry of another type is
	// refused.
	if (data.size() == 2 && data[1] && !masks)
		return "the masks are not an image set: pass one single-channel mask per image, or none";
	// Cannot be dereferenced as null: the loop tests image 0 itself first and returns before
	// sameSize is reached.
	const Image* first = imageAt(images, 0);
	for (int i = 0; i < images->size(); ++i)
	{
		const Image* image = imageAt(images, i);
		if (!image || image->slices() != 1)
			return "image " + std::to_string(i) + " is missing or not a 2D image: pass 2D images";
		if (!sameSize(*image, *first))
			return "image " + std::to_string(i) + " is " + sizeText(*image) + " pixels and image 0 " +
				   sizeText(*first) +
				   ": the flow is estimated between images of one size; pass frames of one size (resize or crop "
				   "them to it first)";
	}
	// Without masks, only the images' sizes against each other are checked.
	if (!masks)
		return "";
	if (masks->size() != images->size())
		return "the mask set holds " + String::countOf(masks->size(), "mask") + " for " +
			   String::countOf(images->size(), "image") + ": pass one mask per image";
	for (int i = 0; i < masks->size(); ++i)
	{
		const Image* mask = imageAt(masks, i);
		if (!mask || mask->slices() != 1 || mask->channels() != 1 || !sameSize(*mask, *first))
			return "mask " + std::to_string(i) + " is not a 2D single-channel image of " + sizeText(*first) +
				   " pixels: pass one such mask per image, the size of the images";
	}
	return "";
}

void OpticalFlowAlgorithm::configuration(Properties* properties) const
{
	Algorithm::configuration(properties);
	Properties* model = properties->subProperties(kModelSettings, true);
	*model = m_modelSettings;
	model->setName(kModelSettings);
	// The backend is written from m_backend each time, with "torch" offered as its only value.
	Properties* types = model->subProperties(kModelTypes, true);
	types->setParam(kBackend, m_backend);
	types->setParamAttributes(kBackend, {{"values", kBackendValues}});
}

void OpticalFlowAlgorithm::configure(const Properties* properties)
{
	Algorithm::configure(properties);
	const Properties* model = properties ? properties->subProperties(kModelSettings) : nullptr;
	if (!model)
		return;
	m_modelSettings = *model;
	// When the block lacks "ML model types", m_backend keeps its earlier value.
	if (const Properties* types = model->subProperties(kModelTypes))
		types->param(kBackend, m_backend);
	// The backend is kept only in m_backend, so the stored settings never carry a stale copy;
	// configuration writes it back.
	m_modelSettings.removeSubProperties(kModelTypes);
}

void OpticalFlowAlgorithm::setModelRunner(const std::string& engine, std::shared_ptr<OpticalFlowModelRunner> runner)
{
	runners().set(engine, std::move(runner));
}

std::shared_ptr<OpticalFlowModelRunner> OpticalFlowAlgorithm::modelRunner(const std::string& engine)
{
	return runners().get(engine);
}

void OpticalFlowAlgorithm::applyMask(int pair, Image& flow) const
{
	// A label of -1 turns masking off even when masks were given.
	const bool masked = m_masks && p_maskLabel != -1;
	auto* values = static_cast<float*>(flow.data());
	const float nan = std::numeric_limits<float>::quiet_NaN();
	const Image* mask = masked ? imageAt(m_masks, pair) : nullptr;
	for (int y = 0; y < flow.height(); ++y)
		for (int x = 0; x < flow.width(); ++x)
		{
			const size_t index = static_cast<size_t>(y) * flow.width() + x;
			float* f = values + 2 * index;
			// The vector at (x, y) points to (x + f[0], y + f[1]); with a width of 640, x = 630
			// and f[0] = 12 give 642 > 639, so the vector is dropped when p_removeInvalidFlow is
			// set.
			const bool outside = p_removeInvalidFlow && !(x + f[0] >= 0 && x + f[0] <= flow.width() - 1 &&
														  y + f[1] >= 0 && y + f[1] <= flow.height() - 1);
			if (outside || (mask && maskValue(*mask, index) != p_maskLabel))
				f[0] = f[1] = nan;
		}
}

void OpticalFlowAlgorithm::compute()
{
	// Cleared first, so a run that throws leaves no output from an earlier run.
	m_output = OwningDataList();
	runGuarded("Optical flow", [this] { estimate(); });
}

void OpticalFlowAlgorithm::estimate()
{
	// Checked again here because the constructor takes any sets without checking them.
	if (const std::string reason = refusal(DataList{m_images, m_masks}); !reason.empty())
		throw std::invalid_argument(reason);
	const std::shared_ptr<OpticalFlowModelRunner> runner = runnerFor(m_backend);
	if (!runner)
	{
		const std::string message = "'" + p_modelName.value() +
									"' needs a machine-learning engine that can run it on '" + m_backend +
									"'; none is available in this build";
		throw PySDKDevTools::IncompatibleError(message.c_str());
	}

	auto flows = std::make_unique<SharedImageSet>();
	flows->setName("OpticalFlow");
	auto uncertainties = std::make_unique<SharedImageSet>();
	uncertainties->setName("OpticalFlowUncertainty");
	// Pairs (0,1), (1,2) and so on: five images give four flows.
	for (int i = 0; i + 1 < m_images->size(); ++i)
	{
		const Image& first = *imageAt(m_images, i);
		std::shared_ptr<Image> flow, uncertainty;
		const std::string pair = "images " + std::to_string(i) + " and " + std::to_string(i + 1);
		// IncompatibleError and bad_alloc are caught before the generic std::exception handler so
		// they pass through unchanged; invalid_argument keeps its type and gains the pair's name.
		try
		{
			runner->run(p_modelName, m_modelSettings, first, *imageAt(m_images, i + 1), flow, uncertainty);
		}
		catch (const std::invalid_argument& e)
		{
			throw std::invalid_argument(pair + ": " + e.what());
		}
		catch (const PySDKDevTools::IncompatibleError&)
		{
			throw;
		}
		catch (const std::bad_alloc&)
		{
			throw;
		}
		catch (const std::exception& e)
		{
			throw std::runtime_error("the model failed on " + pair + ": " + e.what());
		}
		// The runner's output is checked before applyMask writes into it as two floats per pixel.
		if (!isFlowImage(flow.get(), first))
			throw std::runtime_error("the model gave no two-channel float flow of the images' size for " + pair);
		applyMask(i, *flow);
		flows->add(std::make_shared<SharedImage>(std::move(flow)));
		if (uncertainty)
			uncertainties->add(std::make_shared<SharedImage>(std::move(uncertainty)));
	}
	addOutput(std::move(flows));
	// The uncertainties are added only when each pair produced one, so uncertainty k belongs to
	// flow k; with five images four are needed, and a shorter set is dropped.
	if (uncertainties->size() == m_images->size() - 1)
		addOutput(std::move(uncertainties));
}

}    // namespace Vision
}    // namespace Kestrava
