/*
 * Checks the data classes at the level of their buffers and ownership. A parametrised suite tests
 * Image buffers over one small and two large layouts for zero filling, size, alignment and deep
 * copies. SharedImageSet and StereoSharedImageSet copies are shown to share their images while
 * keeping lists of their own. PointCloud and the PointBuffers helpers are compared bit for bit, so
 * NaN payloads must survive every copy, growth and selection. DataList, the world matrices and the
 * validation of Mesh indexes each get a short check.
 */
#include <kestrava/data/DataList.h>
#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointBuffers.h>
#include <kestrava/data/PointCloud.h>
#include <kestrava/data/SharedImageSet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

using namespace Kestrava;

namespace {
// Builds a one-slice, one-channel UByte image of 4 x 3 pixels by default, wrapped for sharing.
std::shared_ptr<SharedImage> image(int width = 4, int height = 3)
{
	return std::make_shared<SharedImage>(std::make_shared<Image>(PixelType::UByte, width, height, 1, 1));
}

// Fills a set with n images, each one a separate allocation.
std::shared_ptr<SharedImageSet> setOf(int n)
{
	auto set = std::make_shared<SharedImageSet>();
	for (int i = 0; i < n; ++i)
		set->add(image());
	return set;
}
}    // namespace

struct ImageLayout
{
	PixelType type;
	int width, height, slices, channels;
	// elementSize holds the expected bytes per value, so byteSize is checked against arithmetic
	// done in the test itself.
	size_t elementSize;
};

// A small layout and one large enough to take the huge-page path of the allocator.
class ImageBuffers : public ::testing::TestWithParam<ImageLayout>
{
};

TEST_P(ImageBuffers, AreZeroFilledSizedByTheirLayoutAndAligned)
{
	const ImageLayout l = GetParam();
	Image i(l.type, l.width, l.height, l.slices, l.channels);
	// For the first layout, 5 * 4 * 2 * 3 = 120 values of 4 bytes give 480 bytes.
	EXPECT_EQ(i.byteSize(), size_t(l.width) * l.height * l.slices * l.channels * l.elementSize);
	const auto* p = static_cast<const unsigned char*>(i.data());
	for (size_t k = 0; k < i.byteSize(); ++k)
		ASSERT_EQ(p[k], 0) << "at byte " << k;
	// cache-line aligned for vector loads; large buffers on a huge-page boundary
	const size_t alignment = i.byteSize() >= (size_t(4) << 20) ? (size_t(2) << 20) : 64;
	// 1920 * 1080 * 3 = 6220800 bytes and 1024 * 1024 * 2 * 2 = 4194304 bytes both reach the 4 MiB
	// threshold, the second one exactly, so only the 480-byte layout is checked against 64.
	EXPECT_EQ(reinterpret_cast<uintptr_t>(i.data()) % alignment, 0u);
	// A fresh image has unit spacing and is not metric.
	EXPECT_EQ(i.spacing(), Eigen::Vector3d::Ones());
	EXPECT_FALSE(i.isMetric());
}

TEST_P(ImageBuffers, UninitializedBuffersTakeEveryByteWritten)
{
	const ImageLayout l = GetParam();
	// Uninitialized skips the zero fill, so every byte is written here before anything reads it.
	Image i(l.type, l.width, l.height, l.slices, l.channels, Image::Uninitialized{});
	auto* p = static_cast<unsigned char*>(i.data());
	for (size_t k = 0; k < i.byteSize(); ++k)
		p[k] = static_cast<unsigned char>(k * 31);
	Image copy(i);
	EXPECT_EQ(std::memcmp(copy.data(), i.data(), i.byteSize()), 0);
	// Different pointers show that the copy allocated its own buffer.
	EXPECT_NE(copy.data(), i.data());
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, ImageBuffers,
						 ::testing::Values(ImageLayout{PixelType::Float, 5, 4, 2, 3, 4},
										   ImageLayout{PixelType::UByte, 1920, 1080, 1, 3, 1},
										   ImageLayout{PixelType::UShort, 1024, 1024, 2, 1, 2}));

TEST(Image, RefusesLayoutsItCannotHold)
{
	// The constructor refuses zero or negative dimensions, an unknown pixel type code, and a size
	// too large to count.
	EXPECT_THROW(Image(PixelType::UByte, 0, 4, 1, 1), std::invalid_argument);
	EXPECT_THROW(Image(PixelType::UByte, 4, -1, 1, 1), std::invalid_argument);
	EXPECT_THROW(Image(static_cast<PixelType>(5127), 4, 4, 1, 1), std::invalid_argument);
	// 2^90 * 4 values of 8 bytes is 2^95 bytes, beyond any 64-bit size, and brings the same
	// exception.
	EXPECT_THROW(Image(PixelType::Double, 1 << 30, 1 << 30, 1 << 30, 4), std::invalid_argument);
}

TEST(Image, CopyOwnsItsPixels)
{
	Image a(PixelType::UShort, 2, 2, 1, 1);
	// Index 3 is the last pixel of the 2 x 2 image.
	static_cast<uint16_t*>(a.data())[3] = 7;
	a.setSpacing({0.5, 0.5, 2.0});
	Image b(a);
	static_cast<uint16_t*>(a.data())[3] = 9;
	// Writing 9 into the source leaves 7 in the copy, and the spacing was copied as well.
	EXPECT_EQ(static_cast<uint16_t*>(b.data())[3], 7);
	EXPECT_EQ(b.spacing(), Eigen::Vector3d(0.5, 0.5, 2.0));
}

TEST(Image, PixelTypeNamesAndSizes)
{
	EXPECT_STREQ(pixelTypeName(5121), "UBYTE");
	EXPECT_STREQ(pixelTypeName(5131), "HFLOAT");
	// Codes outside the known set, 0 among them, give the name Unknown and size 0.
	for (int code : {5127, 5128, 5129, 0})
	{
		EXPECT_STREQ(pixelTypeName(code), "Unknown");
		EXPECT_EQ(pixelTypeSize(code), 0);
	}
	EXPECT_EQ(pixelTypeSize(5130), 8);
	EXPECT_EQ(pixelTypeSize(5131), 2);
}

TEST(SharedImageSet, CopySharesTheImagesButNotTheList)
{
	auto source = setOf(2);
	{
		// The copy duplicates the list of shared image pointers, so both lists point at the same
		// images.
		SharedImageSet copy(*source);
		ASSERT_EQ(copy.size(), 2);
		EXPECT_EQ(copy.get(0), source->get(0));
		EXPECT_EQ(copy.get(1), source->get(1));
		// Adding to the copy leaves the source at 2 images.
		copy.add(image());
		EXPECT_EQ(source->size(), 2);
		// The write goes through a shared image, so the source still sees it after the copy is
		// destroyed.
		static_cast<uint8_t*>(copy.get(0)->img()->data())[0] = 42;
	}
	// the copy is gone; the source's images are intact and show the change
	ASSERT_NE(source->get(0)->img(), nullptr);
	EXPECT_EQ(static_cast<uint8_t*>(source->get(0)->img()->data())[0], 42);
	EXPECT_EQ(source->getShared(0).use_count(), 2);    // the set and this temporary
}

TEST(SharedImageSet, GetOutOfRangeIsNull)
{
	auto set = setOf(1);
	// get gives null for an index past the end or a negative one.
	EXPECT_EQ(set->get(1), nullptr);
	EXPECT_EQ(set->get(-1), nullptr);
	EXPECT_EQ(set->getShared(5), nullptr);
}

TEST(StereoSharedImageSet, SizeIsTheLeftSetsSize)
{
	// size follows the left set, giving 3 rather than the right set's 5, so get(3) is null even
	// though the right set holds a fourth image.
	StereoSharedImageSet stereo(setOf(3), setOf(5));
	EXPECT_EQ(stereo.size(), 3);
	EXPECT_EQ(stereo.get(2)->left(), stereo.leftImageSet()->getShared(2));
	EXPECT_EQ(stereo.get(3), nullptr);    // beyond the left set

	StereoSharedImageSet onlyRight(nullptr, setOf(4));
	EXPECT_EQ(onlyRight.size(), 0);
	ASSERT_NE(onlyRight.leftImageSet(), nullptr);    // a missing set is replaced by an empty one

	EXPECT_EQ(StereoSharedImageSet().size(), 0);
}

TEST(StereoImage, RefusesAMissingImage)
{
	// A pair needs both images; a null on either side throws.
	EXPECT_THROW(StereoImage(image(), nullptr), std::invalid_argument);
	EXPECT_THROW(StereoImage(nullptr, image()), std::invalid_argument);
}

TEST(StereoSharedImageSet, CopySharesBothSetsAndStartsWithoutConnections)
{
	StereoSharedImageSet source(setOf(1), setOf(1));
	// The connection exists only on the source, while the name is copied, as the checks below
	// show.
	source.signalPartAdded.connect(nullptr, [](Data*) {});
	source.setName("pair");

	StereoSharedImageSet copy(source);
	EXPECT_EQ(copy.leftImageSet(), source.leftImageSet());
	EXPECT_EQ(copy.rightImageSet(), source.rightImageSet());
	EXPECT_EQ(copy.signalPartAdded.connectionCount(), 0u);
	EXPECT_EQ(source.signalPartAdded.connectionCount(), 1u);
	EXPECT_EQ(copy.name(), "pair");
	EXPECT_EQ(source.leftImageSet().use_count(), 3);    // source, copy, this temporary
}

TEST(StereoSharedImageSet, AddAppendsToBothSides)
{
	StereoSharedImageSet stereo;
	auto l = image(), r = image();
	stereo.add(StereoImage(l, r));
	// After the throw the size is still 2, so the valid first pair of the refused list was not
	// added.
	stereo.add(std::vector<std::shared_ptr<StereoImage>>{std::make_shared<StereoImage>(image(), image())});
	// a list with a null pair is refused whole
	EXPECT_THROW(stereo.add(std::vector<std::shared_ptr<StereoImage>>{std::make_shared<StereoImage>(image(), image()),
																	   nullptr}),
				 std::invalid_argument);
	ASSERT_EQ(stereo.size(), 2);
	EXPECT_EQ(stereo.rightImageSet()->size(), 2);
	// Index 0 is the first pair, whose right image is r.
	EXPECT_EQ(stereo.get(0)->right(), r);
}

TEST(DataList, FromAVectorKeepsOrderAndNulls)
{
	auto a = setOf(1), b = setOf(2);
	std::vector<SharedImageSet*> items{a.get(), nullptr, b.get()};
	// A vector of a concrete data pointer type converts into a DataList, with its null kept in
	// place.
	DataList list(items);
	ASSERT_EQ(list.size(), 3);
	EXPECT_EQ(list[0], a.get());
	EXPECT_EQ(list[1], nullptr);
	EXPECT_EQ(list[2], b.get());

	EXPECT_TRUE(DataList(std::vector<SharedImageSet*>{}).empty());
}

TEST(Data, WorldMatricesAreInverses)
{
	PointCloud cloud;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
	m(0, 0) = 2.0;
	cloud.setMatrixToWorld(m);
	// Setting either matrix sets the other to its inverse; the scale of 2 and the shift make that
	// inverse non-trivial.
	EXPECT_TRUE((cloud.matrixFromWorld() * m).isIdentity(1e-12));
	cloud.setMatrixFromWorld(m);
	EXPECT_TRUE((cloud.matrixToWorld() * m).isIdentity(1e-12));
}

TEST(PointCloud, ChecksItsParts)
{
	std::vector<Eigen::Vector3d> six(6, Eigen::Vector3d::Zero());
	// Normals and colours must be empty or match the six points in number.
	EXPECT_THROW(PointCloud(six, std::vector<Eigen::Vector3d>(5), {}), std::invalid_argument);
	EXPECT_THROW(PointCloud(six, {}, std::vector<Eigen::Vector3d>(7)), std::invalid_argument);
	// A width of 4 and height of 2 need 8 points, not 6, so this throws; 3 x 2 below fits.
	EXPECT_THROW(PointCloud(six, {}, {}, 4, 2), std::invalid_argument);

	PointCloud dense(six, {}, {}, 3, 2, "grid");
	EXPECT_TRUE(dense.isDense());
	EXPECT_EQ(dense.name(), "grid");
	EXPECT_FALSE(dense.hasNormals());
	// With 5 points, width * height = 6 no longer holds, so density is judged from the current
	// sizes.
	dense.points().pop_back();
	EXPECT_FALSE(dense.isDense());
	EXPECT_EQ(dense.kind(), Data::PointCloud);
}

namespace {

/// `count` vectors that differ from each other and from those of another
/// `seed`, with a NaN of its own payload among them.
std::vector<Eigen::Vector3d> distinctVectors(size_t count, double seed)
{
	std::vector<Eigen::Vector3d> values(count);
	for (size_t i = 0; i < count; ++i)
		values[i] = Eigen::Vector3d(seed + i, seed - 0.5 * i, seed * i);
	if (count > 1)
	{
		// The high bits form a quiet NaN and count fills its payload, so NaNs from lists of
		// different lengths differ bitwise and only a bit-exact copy passes sameBits.
		uint64_t bits = 0x7ff8000000000000ull | static_cast<uint64_t>(count);
		std::memcpy(&values[count / 2][1], &bits, sizeof(bits));
	}
	return values;
}

bool sameBits(const std::vector<Eigen::Vector3d>& a, const std::vector<Eigen::Vector3d>& b)
{
	// memcmp compares bits, so a NaN matches itself here, unlike with ==; the empty check keeps
	// memcmp away from the data of an empty vector.
	return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Eigen::Vector3d)) == 0);
}

}    // namespace

// A few points, and enough for the huge-page path of the buffers (4 MiB).
class PointCloudCopies : public ::testing::TestWithParam<int>
{
};

TEST_P(PointCloudCopies, OwnEveryPartAndKeepTheLayoutAndCamera)
{
	// With width 100000 and height 2, each part holds 200000 vectors of 24 bytes, 4.8 MB, above
	// the 4 MiB size.
	const int width = GetParam(), height = 2;
	const size_t n = static_cast<size_t>(width) * height;
	PointCloud source(distinctVectors(n, 1.0), distinctVectors(n, 2.0), distinctVectors(n, 3.0), width, height, "scan");
	source.setInvalidPointMarker(Eigen::Vector3d(0.0, 0.0, -1.0));
	source.setCameraIntrinsics(Eigen::Vector3d(500.0, 510.0, 1.0).asDiagonal());
	source.setCameraTransform(Eigen::Matrix4d::Identity() * 2.0);
	source.setMatrixToWorld(Eigen::Matrix4d::Identity() * 3.0);

	PointCloud constructed(source);
	// assigned over a cloud of other parts and size
	PointCloud assigned(distinctVectors(3, 9.0), {}, distinctVectors(3, 8.0));
	assigned = source;
	for (const PointCloud* copy : {&constructed, &assigned})
	{
		EXPECT_TRUE(sameBits(copy->points(), distinctVectors(n, 1.0)));
		EXPECT_TRUE(sameBits(copy->normals(), distinctVectors(n, 2.0)));
		EXPECT_TRUE(sameBits(copy->colors(), distinctVectors(n, 3.0)));
		EXPECT_TRUE(copy->isDense());
		EXPECT_EQ(copy->width(), width);
		EXPECT_EQ(copy->name(), "scan");
		EXPECT_EQ(copy->invalidPointMarker(), source.invalidPointMarker());
		EXPECT_EQ(copy->cameraIntrinsics(), source.cameraIntrinsics());
		EXPECT_EQ(copy->cameraTransform(), source.cameraTransform());
		EXPECT_EQ(copy->matrixToWorld(), source.matrixToWorld());
	}

	// the source changes afterwards; the copies do not
	for (std::vector<Eigen::Vector3d>* part : {&source.points(), &source.normals(), &source.colors()})
		for (Eigen::Vector3d& v : *part)
			v = -v;
	for (const PointCloud* copy : {&constructed, &assigned})
	{
		EXPECT_TRUE(sameBits(copy->points(), distinctVectors(n, 1.0)));
		EXPECT_TRUE(sameBits(copy->normals(), distinctVectors(n, 2.0)));
		EXPECT_TRUE(sameBits(copy->colors(), distinctVectors(n, 3.0)));
	}
}

INSTANTIATE_TEST_SUITE_P(SmallAndLarge, PointCloudCopies, ::testing::Values(3, 100000));

TEST(PointBuffers, GrowingKeepsTheValuesHeldAcrossTheHugePageSize)
{
	// from a few values to far more than 4 MiB
	const std::vector<Eigen::Vector3d> held = distinctVectors(1000, 5.0);
	std::vector<Eigen::Vector3d> reserved = held, resized = held;
	// Growing from 1000 to 400000 values, 9.6 MB, must keep the first 1000 values bit for bit,
	// both for reserve and for resize.
	PointBuffers::reserve(reserved, 400000);
	PointBuffers::resize(resized, 400000);
	EXPECT_GE(reserved.capacity(), 400000u);
	EXPECT_TRUE(sameBits(reserved, held));
	ASSERT_EQ(resized.size(), 400000u);
	// Shrinking back to 1000 values lets sameBits compare only the values held before the growth.
	resized.resize(held.size());
	EXPECT_TRUE(sameBits(resized, held));

	const Eigen::Vector3d nan = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
	// filled must reproduce the NaN bit pattern in all 400000 places.
	const std::vector<Eigen::Vector3d> filled = PointBuffers::filled(400000, nan);
	EXPECT_TRUE(sameBits(filled, std::vector<Eigen::Vector3d>(400000, nan)));
	EXPECT_TRUE(PointBuffers::copy({}).empty());
}

/// Flags of a selection, '1' kept, '0' dropped.
class PointSelection : public ::testing::TestWithParam<const char*>
{
};

TEST_P(PointSelection, KeepsTheFlaggedValuesInOrderAndNoOther)
{
	const std::string flags = GetParam();
	const std::vector<Eigen::Vector3d> values = distinctVectors(flags.size(), 2.0);
	std::vector<uint8_t> keep;
	std::vector<Eigen::Vector3d> expected;
	for (size_t i = 0; i < flags.size(); ++i)
	{
		// Each '1' sets its flag and adds the value at that index to the expected output, in
		// order.
		keep.push_back(flags[i] == '1');
		if (keep.back())
			expected.push_back(values[i]);
	}
	// expected.size() tells selected how many values are kept.
	const std::vector<Eigen::Vector3d> kept = PointBuffers::selected(values, keep, expected.size());
	ASSERT_EQ(kept.size(), expected.size());
	EXPECT_TRUE(sameBits(kept, expected));
}

// the selection writes every value to the next free place: the rows where
// that place is the last one, or there is none, are the ones that matter
INSTANTIATE_TEST_SUITE_P(Patterns, PointSelection,
						 ::testing::Values("", "0", "1", "000", "111", "100", "001", "0110", "1010", "0101", "10000",
										   "00001"));

TEST(Mesh, RefusesTrianglesOutsideItsVertices)
{
	std::vector<Eigen::Vector3d> v(3, Eigen::Vector3d::Zero());
	// For three vertices the indexes must lie in 0..2, so 3 and -1 are refused.
	EXPECT_NO_THROW(Mesh(v, {Eigen::Vector3i(0, 1, 2)}));
	EXPECT_THROW(Mesh(v, {Eigen::Vector3i(0, 1, 3)}), std::invalid_argument);
	EXPECT_THROW(Mesh(v, {Eigen::Vector3i(-1, 1, 2)}), std::invalid_argument);
}
