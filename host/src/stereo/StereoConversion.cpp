#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/StereoConversion.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>

#include <Eigen/Core>
#include <opencv2/imgproc.hpp>

#include <functional>

namespace Kestrava {

namespace {
enum Side : int
{
	LeftView = 0,
	RightView = 1
};

/// One view of a combined image: its pixels (possibly a strided view into
/// the input) and the map from input to view pixel coordinates,
/// u' = scale.x * u + offset.x, v' = scale.y * v + offset.y.
struct View
{
	std::shared_ptr<SharedImage> image;
	Eigen::Vector2d scale = Eigen::Vector2d::Ones();
	Eigen::Vector2d offset = Eigen::Vector2d::Zero();
};

using Cutter = std::function<View(const Image& combined, Side side)>;

// the smallest images (width, height) that hold two views
const Eigen::Vector2i kMinInterlacedSize(1, 2);
const Eigen::Vector2i kMinSideBySideSize(2, 1);

/// True for one image set, not null, of present, handled images of one size
/// with at least `minWidth` columns and `minHeight` rows.
SharedImageSet* splittable(const DataList& data, int minWidth, int minHeight)
{
	if (data.size() != 1)
		return nullptr;
	auto* images = dynamic_cast<SharedImageSet*>(data[0]);
	if (!images || !StereoDetail::allHandled(*images))
		return nullptr;
	const Image& first = *images->get(0)->img();
	if (first.width() < minWidth || first.height() < minHeight)
		return nullptr;
	for (int i = 1; i < images->size(); ++i)
		if (images->get(i)->img()->width() != first.width() || images->get(i)->img()->height() != first.height())
			return nullptr;
	return images;
}

/// Changes a camera calibration of `set` to describe images cut by `view`.
void adjustCalibration(SharedImageSet& set, const View& view)
{
	auto* calibration = set.components().get<CameraCalibrationDataComponent>();
	if (!calibration)
		return;
	Eigen::Matrix3d pixelMap = Eigen::Matrix3d::Identity();
	pixelMap.diagonal().head<2>() = view.scale;
	pixelMap.topRightCorner<2, 1>() = view.offset;
	calibration->K = Eigen::Matrix3d(pixelMap * calibration->K.value());
	const Eigen::Vector4d std = calibration->stdK.value();
	calibration->stdK = Eigen::Vector4d(std[0] * view.scale.x(), std[1] * view.scale.y(), std[2] * view.scale.x(),
										std[3] * view.scale.y());
	if (calibration->imageSize.value() != Eigen::Vector2i::Zero())
		calibration->imageSize = Eigen::Vector2i(view.image->img()->width(), view.image->img()->height());
}

/// Splits every image of `input` with `cut`: two new sets (left, right),
/// each an empty copy of the input with the views appended and its
/// calibration adjusted.
std::pair<std::unique_ptr<SharedImageSet>, std::unique_ptr<SharedImageSet>> splitSet(const SharedImageSet& input,
																					  const Cutter& cut)
{
	std::unique_ptr<SharedImageSet> sets[2] = {StereoDetail::emptyCopy(input), StereoDetail::emptyCopy(input)};
	for (Side side : {LeftView, RightView})
	{
		View last;
		for (int i = 0; i < input.size(); ++i)
		{
			last = cut(*input.get(i)->img(), side);
			sets[side]->add(last.image);
		}
		adjustCalibration(*sets[side], last);
	}
	return {std::move(sets[0]), std::move(sets[1])};
}

/// Runs the split and stores the outputs in the chosen form. The input is
/// checked again: it may have changed since the algorithm was made for it.
void splitInto(SharedImageSet* input, const Eigen::Vector2i& minSize, const Cutter& cut,
			   bool stereoSet, const std::function<void(std::unique_ptr<Data>)>& addOutput)
{
	if (!splittable(DataList{input}, minSize.x(), minSize.y()))
		throw std::invalid_argument("the input is no longer a set of images of one size that can be split");
	auto [left, right] = splitSet(*input, cut);
	if (!stereoSet)
	{
		addOutput(std::move(left));
		addOutput(std::move(right));
		return;
	}
	auto stereo = std::make_unique<StereoSharedImageSet>(std::shared_ptr<SharedImageSet>(std::move(left)),
														 std::shared_ptr<SharedImageSet>(std::move(right)));
	stereo->setName(input->name());
	addOutput(std::move(stereo));
}

/// The view of a side's spacing after the pixel map.
void rescaleSpacing(Image& image, const View& view)
{
	Eigen::Vector3d spacing = image.spacing();
	spacing.x() /= view.scale.x();
	spacing.y() /= view.scale.y();
	image.setSpacing(spacing);
}
}    // namespace

InterlacedToStereoAlgorithm::InterlacedToStereoAlgorithm(SharedImageSet* images)
	: m_images(images)
{
}

InterlacedToStereoAlgorithm::~InterlacedToStereoAlgorithm() = default;

bool InterlacedToStereoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	SharedImageSet* images = splittable(data, kMinInterlacedSize.x(), kMinInterlacedSize.y());
	if (!images)
		return false;
	if (algorithm)
		*algorithm = new InterlacedToStereoAlgorithm(images);
	return true;
}

void InterlacedToStereoAlgorithm::compute()
{
	m_output = OwningDataList();
	const bool firstLineIsLeft = p_firstLineIsLeft;
	const bool resample = p_resampleToOriginalSize;
	const Cutter cut = [firstLineIsLeft, resample](const Image& combined, Side side) {
		// the view that starts at the first row takes rows 0, 2, 4, ...; the
		// other rows 1, 3, 5, ...; a last row without partner is dropped
		const int firstRow = (side == LeftView) == firstLineIsLeft ? 0 : 1;
		const int rows = combined.height() / 2;
		const cv::Mat all = ImageOpenCV::view(combined);
		const cv::Mat rowsOfView(rows, all.cols, all.type(), all.data + firstRow * all.step[0], all.step[0] * 2);

		View view;
		if (!resample)
		{
			view.image = StereoDetail::imageFrom(rowsOfView, combined);
			view.scale.y() = 0.5;
			view.offset.y() = -0.5 * firstRow;
		}
		else
		{
			auto image = StereoDetail::newImageLike(combined, combined.width(), combined.height());
			cv::Mat target = ImageOpenCV::view(*image);
			cv::resize(rowsOfView, target, target.size(), 0, 0, cv::INTER_LINEAR);
			view.image = std::make_shared<SharedImage>(std::move(image));
			// resize maps row r of the view to (r + 0.5) * s - 0.5, s = height / rows
			const double s = static_cast<double>(combined.height()) / rows;
			view.scale.y() = 0.5 * s;
			view.offset.y() = (0.5 - 0.5 * firstRow) * s - 0.5;
		}
		rescaleSpacing(*view.image->img(), view);
		return view;
	};
	const bool stereoSet = p_createStereoImageSet;
	runGuarded("interlaced to stereo", [&] {
		splitInto(m_images, kMinInterlacedSize, cut, stereoSet, [this](std::unique_ptr<Data> d) { addOutput(std::move(d)); });
	});
}

SideBySideToStereoAlgorithm::SideBySideToStereoAlgorithm(SharedImageSet* images)
	: m_images(images)
{
}

SideBySideToStereoAlgorithm::~SideBySideToStereoAlgorithm() = default;

bool SideBySideToStereoAlgorithm::createCompatible(const DataList& data, Algorithm** algorithm)
{
	SharedImageSet* images = splittable(data, kMinSideBySideSize.x(), kMinSideBySideSize.y());
	if (!images)
		return false;
	if (algorithm)
		*algorithm = new SideBySideToStereoAlgorithm(images);
	return true;
}

void SideBySideToStereoAlgorithm::compute()
{
	m_output = OwningDataList();
	const bool swap = p_swapLeftAndRight;
	const Cutter cut = [swap](const Image& combined, Side side) {
		// a last column without partner is dropped
		const int width = combined.width() / 2;
		const int firstColumn = (side == LeftView) != swap ? 0 : width;
		View view;
		view.image = StereoDetail::imageFrom(ImageOpenCV::view(combined)(cv::Rect(firstColumn, 0, width, combined.height())),
											 combined);
		view.offset.x() = -firstColumn;
		return view;
	};
	const bool stereoSet = p_createStereoImageSet;
	runGuarded("side by side to stereo", [&] {
		splitInto(m_images, kMinSideBySideSize, cut, stereoSet, [this](std::unique_ptr<Data> d) { addOutput(std::move(d)); });
	});
}

}    // namespace Kestrava
