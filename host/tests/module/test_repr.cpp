/*
 * Checks the text the Python representation helpers produce for images, stereo pairs and stereo
 * sets by comparing describe() and repr() output with fixed strings. Sets are built from images
 * whose widths rise by one, so each printed entry can be told apart by its width alone.
 */
#include "module/ReprBindings.h"

#include <kestrava/bindings/Repr.h>

#include <gtest/gtest.h>

using namespace Kestrava;

namespace {

// Builds a one-slice image of c channels inside a SharedImage. Spacing defaults to one on each
// axis and metric to false, and the first case expects that combination to print no spacing.
std::shared_ptr<SharedImage> image(PixelType type, int w, int h, int c, Eigen::Vector3d spacing = Eigen::Vector3d::Ones(),
								   bool metric = false)
{
	auto img = std::make_shared<Image>(type, w, h, 1, c);
	img->setSpacing(spacing);
	img->setMetric(metric);
	return std::make_shared<SharedImage>(img);
}

// Returns n single-row, single-channel UByte images of widths 10, 11 … 9+n. An n of 0 gives an
// empty set, which prints as [].
std::shared_ptr<SharedImageSet> setOf(int n)
{
	auto set = std::make_shared<SharedImageSet>();
	for (int i = 0; i < n; ++i)
		set->add(image(PixelType::UByte, 10 + i, 1, 1));
	return set;
}

}    // namespace

TEST(Repr, DescribeImage)
{
	struct Case
	{
		std::shared_ptr<SharedImage> img;
		std::string text;
	};
	// The cases expect height and channels only when above one. Spacing appears only when metric
	// or not one. It is written once when all axes agree and joined by x otherwise, to six
	// significant digits (0.123456789 gives 0.123457), followed by mm or pix.
	const std::vector<Case> cases = {
		{image(PixelType::UByte, 640, 480, 3), "UBYTE width: 640 height: 480 channels: 3"},
		{image(PixelType::Float, 4, 2, 1, Eigen::Vector3d(0.5, 0.5, 0.5), true), "FLOAT width: 4 height: 2 spacing: 0.5 mm"},
		{image(PixelType::Float, 4, 2, 1, Eigen::Vector3d(0.5, 0.25, 1), true), "FLOAT width: 4 height: 2 spacing: 0.5x0.25x1 mm"},
		{image(PixelType::Float, 4, 2, 1, Eigen::Vector3d(1, 1, 1), true), "FLOAT width: 4 height: 2 spacing: 1 mm"},
		{image(PixelType::Double, 7, 1, 1, Eigen::Vector3d(0.123456789, 1e-07, 1), false),
		 "DOUBLE width: 7 spacing: 0.123457x1e-07x1 pix"},
		{image(PixelType::UShort, 3, 1, 2), "USHORT width: 3 channels: 2"},
	};
	for (const Case& c : cases)
		EXPECT_EQ(PySDKDevTools::describe(*c.img->img()), c.text);
	// The arguments run type, width, height, slices, channels, so three slices add a slices field.
	auto slices = std::make_shared<Image>(PixelType::Byte, 2, 2, 3, 1);
	EXPECT_EQ(PySDKDevTools::describe(*slices), "BYTE width: 2 height: 2 slices: 3");
	EXPECT_STREQ(pixelTypeName(5128), "Unknown");
	EXPECT_EQ(PySDKDevTools::repr(SharedImage(nullptr)), "kestrava.SharedImage()");
}

TEST(Repr, StereoImage)
{
	// A SharedImage holding no image prints as SharedImage(). The two spaces after left: line it
	// up with right:.
	StereoImage pair(image(PixelType::UByte, 2, 2, 1), std::make_shared<SharedImage>(nullptr));
	EXPECT_EQ(VisionPython::repr(pair),
			  "kestrava.StereoImage(\n    left:  kestrava.SharedImage(UBYTE width: 2 height: 2)\n"
			  "    right: kestrava.SharedImage()\n)");
}

TEST(Repr, StereoSets)
{
	EXPECT_EQ(VisionPython::repr(StereoSharedImageSet()), "kestrava.StereoSharedImageSet(size: 0, left:[], right:[])");
	// One image stays on the bracket's line. Two or more go one per line, indented by four spaces.
	EXPECT_EQ(VisionPython::repr(StereoSharedImageSet(setOf(1), setOf(1))),
			  "kestrava.StereoSharedImageSet(size: 1, left:[kestrava.SharedImage(UBYTE width: 10)], "
			  "right:[kestrava.SharedImage(UBYTE width: 10)])");
	EXPECT_EQ(VisionPython::repr(StereoSharedImageSet(setOf(2), setOf(0))),
			  "kestrava.StereoSharedImageSet(size: 2, left:[\n    kestrava.SharedImage(UBYTE width: 10),\n"
			  "    kestrava.SharedImage(UBYTE width: 11)\n], right:[])");
	// four images are all shown; from five on only the first two and the last
	EXPECT_EQ(VisionPython::repr(StereoSharedImageSet(setOf(4), setOf(0))),
			  "kestrava.StereoSharedImageSet(size: 4, left:[\n    kestrava.SharedImage(UBYTE width: 10),\n"
			  "    kestrava.SharedImage(UBYTE width: 11),\n    kestrava.SharedImage(UBYTE width: 12),\n"
			  "    kestrava.SharedImage(UBYTE width: 13)\n], right:[])");
	EXPECT_EQ(VisionPython::repr(StereoSharedImageSet(setOf(5), setOf(0))),
			  "kestrava.StereoSharedImageSet(size: 5, left:[\n    kestrava.SharedImage(UBYTE width: 10),\n"
			  "    kestrava.SharedImage(UBYTE width: 11),\n    ...\n    kestrava.SharedImage(UBYTE width: 14)\n], right:[])");
	// six images: the first two, an ellipsis line and the last one
	EXPECT_EQ(VisionPython::repr(StereoSharedImageSet(setOf(6), setOf(0))),
			  "kestrava.StereoSharedImageSet(size: 6, left:[\n    kestrava.SharedImage(UBYTE width: 10),\n"
			  "    kestrava.SharedImage(UBYTE width: 11),\n    ...\n    kestrava.SharedImage(UBYTE width: 15)\n], right:[])");
	// a null image at index 1 drops its line and the ellipsis
	auto left = setOf(6);
	// Shares the six images of left but puts a null at index 1. Of the first two and the last,
	// only widths 10 and 15 remain to print.
	auto withHole = std::make_shared<SharedImageSet>();
	for (int i = 0; i < 6; ++i)
		withHole->add(i == 1 ? nullptr : left->getShared(i));
	EXPECT_EQ(VisionPython::repr(StereoSharedImageSet(withHole, setOf(0))),
			  "kestrava.StereoSharedImageSet(size: 6, left:[\n    kestrava.SharedImage(UBYTE width: 10),\n"
			  "    kestrava.SharedImage(UBYTE width: 15)\n], right:[])");
	// a stereo set with 3 left and 5 right images has size 3
	EXPECT_EQ(StereoSharedImageSet(setOf(3), setOf(5)).size(), 3);
}
