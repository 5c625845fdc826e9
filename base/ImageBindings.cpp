// SharedImage and SharedImageSet: built from NumPy arrays (one copy of the
// pixels), read back as read-only views that keep the pixels alive.

#include "BaseBindings.h"
#include "NumpyConvert.h"

#include <kestrava/bindings/InterpreterLock.h>
#include <kestrava/bindings/Repr.h>

#include <kestrava/bindings/EigenArguments.h>

#include <sstream>

namespace Kestrava {
namespace BasePython {

using VisionPython::changing;
using VisionPython::reading;

namespace {

// The numpy, spacing and metric members need an image and raise a ValueError through here when
// there is none. The width, height, slices, channels and pixel_type getters test img() themselves
// and report 0 instead.
Image& imageOf(const SharedImage& image)
{
	if (!image.img())
		throw py::value_error("The SharedImage holds no image");
	return *image.img();
}

/// A shared image from a list item: SharedImage objects are shared, arrays copied.
std::shared_ptr<SharedImage> imageFromItem(const py::handle& item, size_t index)
{
	// A SharedImage item is shared by pointer, so later changes to it show in the set. An ndarray
	// item is copied by imageFromArray. Anything else, such as a nested list at index 2, raises
	// TypeError naming its type and index.
	if (py::isinstance<SharedImage>(item))
		return item.cast<std::shared_ptr<SharedImage>>();
	if (py::isinstance<py::array>(item))
		return std::make_shared<SharedImage>(imageFromArray(py::reinterpret_borrow<py::array>(item)));
	throw py::type_error("SharedImageSet items must be SharedImage objects or NumPy arrays, got " +
						 std::string(py::str(py::type::handle_of(item).attr("__name__"))) + " at index " + std::to_string(index));
}

// For a set of 3 images, -1 maps to 2, while 3 and -4 raise IndexError with the index as given.
int normalisedIndex(const SharedImageSet& set, long long index)
{
	const long long n = set.size();
	const long long i = index < 0 ? index + n : index;
	if (i < 0 || i >= n)
		throw py::index_error("SharedImageSet index " + std::to_string(index) + " out of range for a set of " +
							  std::to_string(n) + " images");
	return static_cast<int>(i);
}

std::string setText(const SharedImageSet& set)
{
	std::ostringstream out;
	out << "kestrava.SharedImageSet(size: " << set.size() << ", images:[";
	// The per-image text between the brackets comes from describeList.
	PySDKDevTools::describeList(out, set);
	out << "])";
	return out.str();
}

}    // namespace

void bindImages(BaseClasses& c)
{
	c.sharedImage
		.def(py::init([](const py::array& array) { return std::make_shared<SharedImage>(imageFromArray(array)); }),
			 py::arg("array"),
			 "Copies an array of shape (height, width) or (height, width, channels) of dtype uint8, int8, uint16, int16, "
			 "int32, float32 or float64. The spacing is 1 pixel in every direction.")
		.def(
			"numpy", [](const SharedImage& image) { return imageView(imageOf(image)); },
			"The pixels as a read-only array that views the image (copy it to change it): shape (height, width) for one "
			"channel, else (height, width, channels); a leading axis for several slices.")
		.def_property_readonly("width", [](const SharedImage& i) { return i.img() ? i.img()->width() : 0; }, "Width in pixels.")
		.def_property_readonly("height", [](const SharedImage& i) { return i.img() ? i.img()->height() : 0; }, "Height in pixels.")
		.def_property_readonly("slices", [](const SharedImage& i) { return i.img() ? i.img()->slices() : 0; }, "Number of slices.")
		.def_property_readonly(
			"channels", [](const SharedImage& i) { return i.img() ? i.img()->channels() : 0; }, "Number of channels.")
		.def_property_readonly(
			"pixel_type", [](const SharedImage& i) { return i.img() ? i.img()->typeCode() : 0; },
			"Pixel type code (5121 for uint8, 5126 for float32, ...).")
		.def_property(
			"spacing", [](const SharedImage& i) -> Eigen::Vector3d { return imageOf(i).spacing(); },
			[](SharedImage& i, const Eigen::Vector3d& s) { imageOf(i).setSpacing(s); },
			"Size of a pixel along x, y and z (default 1, 1, 1).")
		.def_property(
			"metric", [](const SharedImage& i) { return imageOf(i).isMetric(); },
			[](SharedImage& i, bool metric) { imageOf(i).setMetric(metric); },
			"True when the spacing is in millimetres, False when it is in pixels (the default).")
		.def("__repr__", [](const SharedImage& i) { return PySDKDevTools::repr(i); });

	// This constructor and the two below build a set from nothing, from a stacked array, or from a
	// list of items. Each set is held by shared_ptr, matching the holder type declared for
	// SharedImageSet.
	c.sharedImageSet.def(py::init([]() { return std::make_shared<SharedImageSet>(); }), "An empty set.")
		.def(py::init([](const py::array& stack) {
				 auto set = std::make_shared<SharedImageSet>();
				 // Each entry of the stack's first axis becomes its own SharedImage. A stack of
				 // shape (0, h, w) yields an empty set.
				 for (auto& image : imagesFromStack(stack))
					 set->add(std::make_shared<SharedImage>(std::move(image)));
				 return set;
			 }),
			 py::arg("array"),
			 "One image per entry of the first axis of an array of shape (n, height, width) or (n, height, width, "
			 "channels); the pixels are copied.")
		.def(py::init([](const py::list& images) {
				 auto set = std::make_shared<SharedImageSet>();
				 // Items are added in list order. The first refused item raises before the set is
				 // returned, so no partly filled set reaches Python.
				 for (size_t i = 0; i < images.size(); ++i)
					 set->add(imageFromItem(images[i], i));
				 return set;
			 }),
			 py::arg("images"),
			 "A set of the given images: SharedImage objects are shared with the set, arrays are copied into new images.")
		.def("__len__", reading(&SharedImageSet::size))
		.def_property_readonly("size", reading(&SharedImageSet::size), "Number of images.")
		.def(
			"__getitem__",
			reading([](const SharedImageSet& set, long long index) { return set.getShared(normalisedIndex(set, index)); }),
			"The image at `index` (negative counts from the end); None for an empty slot.")
		.def(
			"append",
			[](SharedImageSet& set, std::shared_ptr<SharedImage> image) {
				// pybind11 may pass None as an empty shared_ptr on this overload. It is refused
				// here with a TypeError rather than being added to the set.
				if (!image)
					throw py::type_error("SharedImageSet.append needs a SharedImage or a NumPy array, got None");
				changing(&SharedImageSet::add)(set, std::move(image));
			},
			py::arg("image"), "Adds the image to the set (it is shared, not copied).")
		.def(
			"append",
			[](SharedImageSet& set, const py::array& array) {
				// The pixels are copied into a new image, so later writes to the NumPy array do
				// not reach the set.
				changing(&SharedImageSet::add)(set, std::make_shared<SharedImage>(imageFromArray(array)));
			},
			py::arg("array"), "Adds a new image holding a copy of the array.")
		.def_property(
			"modality", reading(&SharedImageSet::modality), changing(&SharedImageSet::setModality),
			"What the values of the images mean.")
		// a copy shares its images with the source
		.def("__copy__", reading([](const SharedImageSet& set) { return std::make_shared<SharedImageSet>(set); }))
		.def("__repr__", reading([](const SharedImageSet& set) { return setText(set); }));
}

}    // namespace BasePython
}    // namespace Kestrava
