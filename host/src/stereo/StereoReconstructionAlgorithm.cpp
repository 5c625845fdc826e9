/*
 * Reconstructs depth from calibrated stereo image pairs. Inputs reads a data list in one of the
 * accepted layouts and checks it against a rig and a matching method, and createCompatible,
 * compatibleWith, refusal and reconstruct all share that check. reconstruct computes the
 * rectification once into m_rectification, then handles each pair in turn: it remaps both views,
 * matches them into a disparity, masks the disparity to one label when asked, turns it into depth
 * and builds a coloured point cloud. Outputs are only added after every pair is done, so a throw
 * partway through adds none of them.
 */
#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/DepthBackProjection.h>
#include <kestrava/algorithms/stereo/StereoReconstructionAlgorithm.h>
#include <kestrava/core/String.h>
#include <kestrava/data/PointCloud.h>

#include <opencv2/core.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace Kestrava {

namespace {

// The same heading is used by configuration to write the method's settings and by configure to
// read them, so the two stay in step.
const char* const kMethodSettings = "Stereo Reconstruction Parameters";

/// The method whose images createCompatible accepts: block matching, the
/// default, takes 8-bit images only.
const StereoReconstruction& defaultMethod()
{
	// A function-local static is built once, on the first call, and lives on after it, so
	// returning a reference to it is valid.
	static const StereoBlockMatchingReconstruction method;
	return method;
}

/// Why `method` cannot match the images of a set; "" when it can. `which`
/// names the set ("the left image set").
std::string unmatchableReason(const SharedImageSet& images, const char* which, const StereoReconstruction& method)
{
	// Images are checked in index order and the first failure is the one reported; an empty set
	// gives "". rig() passes "" for `which` because it only tests whether the result is empty.
	for (int i = 0; i < images.size(); ++i)
	{
		// A null entry or an entry without an image both count as missing.
		const Image* image = images.get(i) ? images.get(i)->img() : nullptr;
		if (!image)
			return "image " + std::to_string(i) + " of " + which + " is missing";
		if (!method.takesImage(*image))
			return "image " + std::to_string(i) + " of " + which + " has " +
				   String::countOf(image->channels(), "channel") + " of " +
				   numpyTypeName(image->pixelType()) + " pixels: matching needs " +
				   method.imagesTaken() + "; convert them first";
	}
	return "";
}

/// Why `masks` do not fit as one single-channel mask of `size` per pair; ""
/// when they do.
std::string maskReason(const SharedImageSet& masks, int count, const Eigen::Vector2i& size)
{
	// The count is checked before any mask is inspected, so get(i) below never indexes past the
	// end of `masks`.
	if (masks.size() != count)
		return "the mask image set holds " + String::countOf(masks.size(), "image") + " for " +
			   String::countOf(count, "image pair") + ": it needs one mask per pair";
	for (int i = 0; i < count; ++i)
	{
		const SharedImage* mask = masks.get(i);
		// The || chain stops at the first test that fails, so mask->img() is only dereferenced
		// once isHandled has passed.
		if (!StereoDetail::isHandled(mask) || mask->img()->channels() != 1 ||
			Eigen::Vector2i(mask->img()->width(), mask->img()->height()) != size)
			return "mask " + std::to_string(i) + " is not a single-channel image of " + std::to_string(size.x()) +
				   "x" + std::to_string(size.y()) + " pixels, the size of the images";
	}
	return "";
}

/// An empty output set like `source`, named `name`, carrying `camera`.
std::unique_ptr<SharedImageSet> outputSet(const SharedImageSet& source, const std::string& name,
										  Data::Modality modality, const StereoCalibration::Camera& camera)
{
	auto set = StereoDetail::emptyCopy(source);
	set->setName(name);
	set->setModality(modality);
	// Callers pass the rectified camera, so the intrinsics carried by the outputs describe
	// rectified pixels.
	StereoCalibration::writeCamera(*set, camera);
	return set;
}

/// Disparities where the mask holds another value than `label` become NaN.
void keepLabel(Image& disparity, const Image& mask, int label)
{
	cv::Mat other;
	// CMP_NE sets 255 wherever the mask differs from `label`. With label 2, pixels labelled 0 or 1
	// are selected and get a NaN disparity.
	cv::compare(ImageOpenCV::view(mask), cv::Scalar(label), other, cv::CMP_NE);
	ImageOpenCV::view(disparity).setTo(std::numeric_limits<float>::quiet_NaN(), other);
}

/// Z = Q23 / (Q32 d + Q33): the depth that reprojecting the disparity through
/// Q gives; NaN where there is no point in front of the camera.
std::shared_ptr<Image> depthOf(const Image& disparity, const Eigen::Matrix4d& Q)
{
	auto depth = StereoDetail::newImageLike(disparity, disparity.width(), disparity.height());
	const cv::Mat d = ImageOpenCV::view(disparity);
	cv::Mat z = ImageOpenCV::view(*depth);
	const float nan = std::numeric_limits<float>::quiet_NaN();
	// Each call reads and writes only row y, so no row depends on another.
	StereoDetail::forEachRow(d.rows, [&](int y) {
		const float* in = d.ptr<float>(y);
		float* out = z.ptr<float>(y);
		for (int x = 0; x < d.cols; ++x)
		{
			// Worked example: with Q23 = 500, Q32 = 0.1 and Q33 = 0, d = 50 gives 500 / 5 = 100. d
			// = 0 divides by zero, and a NaN disparity from keepLabel gives NaN; both fail
			// isfinite and become NaN. A negative result fails `> 0` and becomes NaN too.
			const double value = Q(2, 3) / (Q(3, 2) * in[x] + Q(3, 3));
			out[x] = std::isfinite(value) && value > 0 ? static_cast<float>(value) : nan;
		}
	});
	return depth;
}

}    // namespace

// Holds pointers it never deletes. left and right are non-null in every Inputs that of() returns.
struct StereoReconstructionAlgorithm::Inputs
{
	SharedImageSet* left = nullptr;
	SharedImageSet* right = nullptr;
	StereoSharedImageSet* stereo = nullptr;
	SharedImageSet* mask = nullptr;

	/// The inputs of a data list in one of the accepted layouts, or nothing.
	static std::optional<Inputs> of(const DataList& data)
	{
		Inputs in;
		// Four layouts are accepted: [stereo], [stereo, mask], [left, right] and [left, right,
		// mask]. The mask slot is index 1 after a stereo set and index 2 after two plain sets.
		int maskIndex = 2;
		// When data[0] is not a stereo set, in.stereo stays null and the two-set layout is tried
		// instead.
		if (data.size() >= 1 && (in.stereo = dynamic_cast<StereoSharedImageSet*>(data[0])))
		{
			in.left = in.stereo->leftImageSet().get();
			in.right = in.stereo->rightImageSet().get();
			maskIndex = 1;
		}
		else if (data.size() >= 2)
		{
			in.left = dynamic_cast<SharedImageSet*>(data[0]);
			in.right = dynamic_cast<SharedImageSet*>(data[1]);
		}
		// This rejects a single plain set (left stays null) and any entry past the mask slot. For
		// example, a stereo set followed by two more entries gives size 3 > 2.
		if (!in.left || !in.right || data.size() > maskIndex + 1)
			return std::nullopt;
		// A null entry in the mask slot counts as no mask. A non-null entry that is not an image
		// set rejects the whole list.
		if (data.size() == maskIndex + 1 && data[maskIndex] &&
			!(in.mask = dynamic_cast<SharedImageSet*>(data[maskIndex])))
			return std::nullopt;
		return in;
	}

	/// The rig to reconstruct with, or nothing when the inputs do not fit
	/// or `method` cannot match their images.
	std::optional<StereoCalibration::Rig> rig(const StereoReconstruction& method) const
	{
		if (!left || !right)
			return std::nullopt;
		// Without a stereo set, the left and right sets are passed a second time in place of it.
		const auto found = stereo ? StereoDetail::rectifiableRig(*left, *right, *stereo)
								  : StereoDetail::rectifiableRig(*left, *right, *left, *right);
		// The mask count is measured against left->size(), and the mask size against the left
		// camera's calibrated image size.
		if (!found || !unmatchableReason(*left, "", method).empty() || !unmatchableReason(*right, "", method).empty() ||
			(mask && !maskReason(*mask, left->size(), found->left.imageSize).empty()))
			return std::nullopt;
		return found;
	}

	/// Why rig(method) gives nothing, checked in the order of what a caller
	/// fixes first; "" when it gives a rig.
	std::string refusal(const StereoReconstruction& method) const
	{
		// Precondition: left and right are non-null, which of() guarantees. The checks run in
		// order: common size, pixel types, rig, then masks.
		if (std::string reason = StereoDetail::noCommonSizeReason(*left, *right); !reason.empty())
			return reason;
		for (const auto& [set, which] : {std::pair{left, "the left image set"}, std::pair{right, "the right image set"}})
			if (std::string reason = unmatchableReason(*set, which, method); !reason.empty())
				return reason;
		if (std::string reason = StereoDetail::rigReason(*left, *right, stereo); !reason.empty())
			return reason;
		// Masks are only judged when a calibration is found. Otherwise this returns "", and the
		// caller substitutes a generic message.
		const auto calibrated = stereo ? StereoCalibration::rig(*stereo) : StereoCalibration::rig(*left, *right);
		if (mask && calibrated)
			return maskReason(*mask, left->size(), calibrated->left.imageSize);
		return "";
	}
};

// m_method is checked for null in reconstruct before it is used.
StereoReconstructionAlgorithm::StereoReconstructionAlgorithm(SharedImageSet* left, SharedImageSet* right,
															 SharedImageSet* mask)
	: m_left(left)
	, m_right(right)
	, m_mask(mask)
	, m_method(StereoReconstruction::create(p_methodName))
{
}

StereoReconstructionAlgorithm::StereoReconstructionAlgorithm(StereoSharedImageSet* stereo, SharedImageSet* mask)
	: m_stereo(stereo)
	, m_mask(mask)
	, m_method(StereoReconstruction::create(p_methodName))
{
}

StereoReconstructionAlgorithm::~StereoReconstructionAlgorithm() = default;

// No method is configured at this point, so the default one is tested. reconstruct checks again
// against the configured method. A null `algorithm` makes this a test only.
bool StereoReconstructionAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	const std::optional<Inputs> in = Inputs::of(data);
	if (!in || !in->rig(defaultMethod()))
		return false;
	if (algorithm)
		*algorithm = in->stereo ? new StereoReconstructionAlgorithm(in->stereo, in->mask)
								: new StereoReconstructionAlgorithm(in->left, in->right, in->mask);
	return true;
}

bool StereoReconstructionAlgorithm::compatibleWith(const DataList& data, const StereoReconstruction& method)
{
	const std::optional<Inputs> in = Inputs::of(data);
	return in && in->rig(method);
}

std::string StereoReconstructionAlgorithm::refusal(const DataList& data, const StereoReconstruction* method)
{
	// A null `method` means block matching.
	const StereoReconstruction& matching = method ? *method : defaultMethod();
	const std::optional<Inputs> in = Inputs::of(data);
	if (!in)
	{
		// unpairedReason is only consulted for the two-set layout; every other shape gets the
		// generic layout message.
		const bool stereo = data.size() >= 1 && dynamic_cast<StereoSharedImageSet*>(data[0]);
		if (!stereo && data.size() >= 2)
			if (std::string reason = StereoDetail::unpairedReason(dynamic_cast<SharedImageSet*>(data[0]),
																  dynamic_cast<SharedImageSet*>(data[1]));
				!reason.empty())
				return reason;
		return "stereo reconstruction takes a left and a right image set, or a stereo image set, and an optional "
			   "mask image set";
	}
	if (in->rig(matching))
		return "";
	const std::string reason = in->refusal(matching);
	// This fallback covers a rig() failure for which refusal names no reason.
	return reason.empty() ? "the inputs are not a calibrated stereo pair of 8-bit image sets of one size" : reason;
}

StereoReconstructionAlgorithm::Inputs StereoReconstructionAlgorithm::inputs() const
{
	Inputs in;
	in.stereo = m_stereo;
	// For a stereo input, the left and right sets are read from it at each call.
	in.left = m_stereo ? m_stereo->leftImageSet().get() : m_left;
	in.right = m_stereo ? m_stereo->rightImageSet().get() : m_right;
	in.mask = m_mask;
	return in;
}

void StereoReconstructionAlgorithm::configuration(Properties* properties) const
{
	Algorithm::configuration(properties);
	StereoDetail::writeMethodSettings(m_method.get(), p_methodName, properties, kMethodSettings);
}

void StereoReconstructionAlgorithm::configure(const Properties* properties)
{
	Algorithm::configure(properties);
	StereoDetail::configureMethod(m_method, p_methodName, properties, kMethodSettings);
}

void StereoReconstructionAlgorithm::compute()
{
	// Clearing first ensures that a failed run leaves no outputs from an earlier one.
	m_output = OwningDataList();
	runGuarded("stereo reconstruction", [this] { reconstruct(); });
}

void StereoReconstructionAlgorithm::reconstruct()
{
	const Inputs in = inputs();
	// m_method is brought in line with p_methodName and null-checked before any use.
	StereoDetail::followMethodName(m_method, p_methodName);
	if (!m_method)
		throw std::invalid_argument("there is no stereo matching method called '" + p_methodName.value() + "'");
	const auto rig = in.rig(*m_method);
	if (!rig)
		throw std::invalid_argument("the inputs are not a calibrated stereo pair of image sets of one size that " +
									m_method->name() + " can match");
	// This throws std::invalid_argument for a non-finite alpha, a negative or non-finite
	// zero-disparity depth, or an unrectifiable rig.
	m_rectification.compute(*rig, p_alpha, p_zeroDisparityDepth);
	const StereoCalibration::Rig& rectified = m_rectification.rectifiedRig();
	// The rectified rig is translated along one axis only. Matching runs along rows, so the shift
	// must lie on x and be negative. For example, x = -0.12 passes, while a shift on y (a vertical
	// rig) is refused.
	if (rectified.leftToRight(1, 3) != 0 || !(rectified.leftToRight(0, 3) < 0))
		throw std::invalid_argument("the right camera must sit to the right of the left one for matching along rows");

	const bool exporting = p_exportRectifiedImages;
	// A label of -1 turns masking off. The mask is still rectified when exporting.
	const bool masking = in.mask && p_selectedLabel != -1;
	// The disparity lies in the rectified left view, so both outputs carry the rectified left
	// camera.
	auto disparities = outputSet(*in.left, "Disparity", Data::Disparity, rectified.left);
	auto depths = outputSet(*in.left, "Depth", Data::Depth, rectified.left);
	std::unique_ptr<SharedImageSet> leftOut, rightOut, maskOut;
	if (exporting)
	{
		leftOut = outputSet(*in.left, "Left rectified", in.left->modality(), rectified.left);
		rightOut = outputSet(*in.right, "Right rectified", in.right->modality(), rectified.right);
		StereoCalibration::writeRig(*leftOut, *rightOut, rectified);
		if (in.mask)
			maskOut = outputSet(*in.mask, "Mask rectified", in.mask->modality(), rectified.left);
	}
	std::vector<std::unique_ptr<PointCloud>> clouds;
	for (int i = 0; i < in.left->size(); ++i)
	{
		const auto left = m_rectification.remap(*in.left->get(i), StereoRectification::Left);
		std::shared_ptr<Image> disparity;
		{
			// the right view serves the matching alone: gone before the
			// outputs, the point cloud above all, are made
			const auto right = m_rectification.remap(*in.right->get(i), StereoRectification::Right);
			disparity = m_method->computeDisparity(*left->img(), *right->img());
			if (exporting)
				rightOut->add(right);
		}
		if (in.mask && (masking || exporting))
		{
			// Nearest interpolation keeps labels intact. Linear interpolation between labels 1 and
			// 3 would invent a 2.
			const auto mask =
				m_rectification.remap(*in.mask->get(i), StereoRectification::Left, InterpolationMode::Nearest);
			if (masking)
				keepLabel(*disparity, *mask->img(), p_selectedLabel);
			if (maskOut)
				maskOut->add(mask);
		}
		// A NaN disparity, whether masked or unmatched, becomes a NaN depth.
		const std::shared_ptr<Image> depth = depthOf(*disparity, m_rectification.disparityToDepth());
		clouds.push_back(StereoDetail::colouredCloud(*depth, rectified.left, *left->img()));
		disparities->add(std::make_shared<SharedImage>(disparity));
		depths->add(std::make_shared<SharedImage>(depth));
		if (exporting)
			leftOut->add(left);
	}
	// Outputs are added in this order: disparity, depth, then the exported rectified sets, then
	// one cloud per pair.
	addOutput(std::move(disparities));
	addOutput(std::move(depths));
	// Null entries are skipped; they occur when not exporting, or when there is no mask.
	for (auto* set : {&leftOut, &rightOut, &maskOut})
		if (*set)
			addOutput(std::move(*set));
	for (auto& cloud : clouds)
		addOutput(std::move(cloud));
}

}    // namespace Kestrava
