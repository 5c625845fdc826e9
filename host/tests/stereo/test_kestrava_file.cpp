// The ksv file format: round trips, and files that lie about their content.

#include "StereoRig.h"

#include <kestrava/algorithms/stereo/KestravaFile.h>
#include <kestrava/algorithms/stereo/KestravaFileIoAlgorithm.h>
#include <kestrava/core/Exceptions.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace Kestrava;
using namespace Kestrava::StereoTest;
namespace fs = std::filesystem;

namespace {
// Owns a fresh directory under /tmp for one test and deletes it with everything inside when the
// test ends.
class TemporaryFolder
{
public:
	TemporaryFolder()
	{
		char pattern[] = "/tmp/kestrava-ksv-XXXXXX";
		// mkdtemp replaces the XXXXXX in place with unique characters and creates the directory.
		// The result is copied into m_path before the local buffer goes away.
		m_path = mkdtemp(pattern);
	}
	~TemporaryFolder() { fs::remove_all(m_path); }
	std::string file(const std::string& name) const { return (m_path / name).string(); }
	// Counts only direct entries. Tests use it to show that saving left exactly one file and that
	// failed writes left nothing behind.
	size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(m_path), {})); }

private:
	fs::path m_path;
};

std::string readAll(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& bytes)
{
	// The stream is a temporary, so it is flushed and closed before this statement ends.
	// Truncation lets a shorter forged file replace a longer one at the same path.
	std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Fills every byte of an image with a pattern that differs per image.
std::shared_ptr<SharedImage> patterned(PixelType type, int width, int height, int channels, int seed)
{
	// image comes from StereoRig.h.
	auto shared = image(type, width, height, channels);
	auto* bytes = static_cast<uint8_t*>(shared->img()->data());
	for (size_t i = 0; i < shared->img()->byteSize(); ++i)
		bytes[i] = static_cast<uint8_t>(i * 31 + seed * 7);
	// The x spacing differs per seed, and 1/3 has no exact binary form, so the bitwise comparison
	// later only passes if doubles are stored without rounding.
	shared->img()->setSpacing(Eigen::Vector3d(0.1 * seed + 0.05, 0.3, 1.0 / 3.0));
	// Even seeds are metric and odd ones are not, so both flag values are round-tripped.
	shared->img()->setMetric(seed % 2 == 0);
	return shared;
}

/// A stereo set with different pixel types and channels, names, transforms,
/// modality, properties and both kinds of calibration.
StereoSharedImageSet sampleSet()
{
	const StereoCalibration::Rig rig = makeRig(Lens::Standard);
	auto left = std::make_shared<SharedImageSet>(), right = std::make_shared<SharedImageSet>();
	left->add(patterned(PixelType::UByte, 5, 3, 3, 1));
	left->add(patterned(PixelType::Float, 4, 2, 1, 2));
	right->add(patterned(PixelType::UShort, 5, 3, 1, 3));
	right->add(patterned(PixelType::Double, 2, 2, 4, 4));
	right->add(patterned(PixelType::Byte, 1, 1, 1, 5));    // sides of different lengths are kept as they are
	// The name contains <, &, > and quotes, which the XML description must escape and restore.
	left->setName("left <camera> & \"one\"");
	left->setModality(Data::Greyscale);
	left->properties().setParam("exposure", 0.0125);
	right->setMatrixToWorld(transform({1, 2, 3}, {4, 5, 6}));
	StereoSharedImageSet stereo(left, right);
	// writeRig adds the stereo component and the per-camera components. Flipping fisheye on the
	// right one afterwards makes the two sides carry different lens kinds.
	StereoCalibration::writeRig(stereo, rig);
	right->components().get<CameraCalibrationDataComponent>()->fisheye = true;
	stereo.setName("rig");
	return stereo;
}

void expectSameSet(const SharedImageSet& a, const SharedImageSet& b)
{
	EXPECT_EQ(a.name(), b.name());
	EXPECT_EQ(a.modality(), b.modality());
	EXPECT_EQ(a.matrixToWorld(), b.matrixToWorld());
	EXPECT_EQ(a.properties().paramOr("exposure", 0.0), b.properties().paramOr("exposure", 0.0));
	// ASSERT stops before the per-image loop when the counts differ, so get(i) is never called
	// past the end of b.
	ASSERT_EQ(a.size(), b.size());
	for (int i = 0; i < a.size(); ++i)
	{
		const Image &x = *a.get(i)->img(), &y = *b.get(i)->img();
		EXPECT_EQ(x.pixelType(), y.pixelType());
		EXPECT_EQ(x.width(), y.width());
		EXPECT_EQ(x.height(), y.height());
		EXPECT_EQ(x.channels(), y.channels());
		EXPECT_EQ(x.spacing(), y.spacing());
		EXPECT_EQ(x.isMetric(), y.isMetric());
		// The byte sizes are asserted equal before memcmp, so the comparison never reads past the
		// shorter buffer.
		ASSERT_EQ(x.byteSize(), y.byteSize());
		EXPECT_EQ(std::memcmp(x.data(), y.data(), x.byteSize()), 0);
	}
	const auto* ca = a.components().get<CameraCalibrationDataComponent>();
	const auto* cb = b.components().get<CameraCalibrationDataComponent>();
	// Both sides must carry the camera component; otherwise the dereferences below would not be
	// reached.
	ASSERT_TRUE(ca && cb);
	EXPECT_EQ(ca->K.value(), cb->K.value());    // bit for bit: doubles are written exactly
	EXPECT_EQ(ca->registration.value(), cb->registration.value());
	EXPECT_EQ(ca->distortion.value(), cb->distortion.value());
	EXPECT_EQ(ca->fisheye, cb->fisheye);
}
}    // namespace

TEST(KestravaFile, RoundTripKeepsPixelsLayoutNamesAndComponents)
{
	TemporaryFolder folder;
	const StereoSharedImageSet original = sampleSet();
	KestravaFile::save(original, folder.file("set.ksv"));
	const auto loaded = KestravaFile::load(folder.file("set.ksv"));
	ASSERT_TRUE(loaded);
	EXPECT_EQ(loaded->name(), "rig");
	expectSameSet(*loaded->leftImageSet(), *original.leftImageSet());
	expectSameSet(*loaded->rightImageSet(), *original.rightImageSet());
	const auto* stereo = loaded->components().get<StereoCalibrationDataComponent>();
	ASSERT_TRUE(stereo);
	EXPECT_TRUE(stereo->equals(*original.components().get<StereoCalibrationDataComponent>()));
	// Saving leaves only set.ksv in the folder, with no temporary or side file beside it.
	EXPECT_EQ(folder.entries(), 1u);
}

TEST(KestravaFile, EmptySetsRoundTrip)
{
	TemporaryFolder folder;
	KestravaFile::save(StereoSharedImageSet(), folder.file("empty.ksv"));
	const auto loaded = KestravaFile::load(folder.file("empty.ksv"));
	EXPECT_EQ(loaded->size(), 0);
	EXPECT_EQ(loaded->rightImageSet()->size(), 0);
}

TEST(KestravaFile, EveryTruncationIsRefused)
{
	TemporaryFolder folder;
	const std::string path = folder.file("set.ksv");
	KestravaFile::save(sampleSet(), path);
	const std::string whole = readAll(path);
	const std::string cut = folder.file("cut.ksv");
	// every length through the preamble and the pixels, every 17th through the
	// long description text
	const size_t pixelsStart = whole.size() - 300;
	// Lengths 0 to 63 are tried one by one, then 64, 81, 98 and so on in steps of 17 until
	// pixelsStart, then every length again up to one byte short of the whole file.
	for (size_t length = 0; length < whole.size(); length += (length < 64 || length >= pixelsStart) ? 1 : 17)
	{
		writeAll(cut, whole.substr(0, length));
		EXPECT_THROW(KestravaFile::load(cut), PySDKDevTools::IOError) << "length " << length;
	}
	// One byte too many is refused as well, so the loader checks that the file ends exactly where
	// its content ends.
	writeAll(cut, whole + "x");
	EXPECT_THROW(KestravaFile::load(cut), PySDKDevTools::IOError) << "trailing byte";
}

namespace {
/// A file with a valid preamble around `description`, followed by `pixels`.
std::string forged(const std::string& description, const std::string& pixels = {}, uint32_t version = 1)
{
	// An 8-byte signature, then the version in four little-endian bytes, four zero bytes, and the
	// description length in eight little-endian bytes. That makes the preamble 24 bytes long.
	std::string bytes("\x89KSV\r\n\x1a\n", 8);
	// Writes the lowest count bytes of value, least significant first.
	auto put = [&bytes](uint64_t value, int count) {
		for (int i = 0; i < count; ++i)
			bytes += static_cast<char>((value >> (8 * i)) & 0xff);
	};
	put(version, 4);
	put(0, 4);
	put(description.size(), 8);
	return bytes + description + pixels;
}

// A minimal description: every set has a name, an identity matrixToWorld and an empty Components
// property. The left set declares imageCount and holds leftImage, and the right set declares zero
// images.
std::string description(const std::string& leftImage, int imageCount = 1)
{
	const std::string set = "<param name=\"name\"></param><param name=\"matrixToWorld\">1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1</param>"
							"<property name=\"Components\"/>";
	return "<propertyfile><property name=\"StereoSharedImageSet\">" + set + "<property name=\"Left\">" + set +
		   "<param name=\"modality\">0</param><param name=\"imageCount\">" + std::to_string(imageCount) + "</param>" +
		   leftImage + "</property><property name=\"Right\">" + set +
		   "<param name=\"modality\">0</param><param name=\"imageCount\">0</param></property></property></propertyfile>";
}

// The values are passed as text so the cases can put non-numbers and out-of-range numbers into
// them.
std::string imageEntry(const std::string& type, const std::string& width, const std::string& height,
					   const std::string& channels = "1")
{
	return "<property name=\"Image\"><param name=\"pixelType\">" + type + "</param><param name=\"width\">" + width +
		   "</param><param name=\"height\">" + height + "</param><param name=\"slices\">1</param>"
		   "<param name=\"channels\">" + channels + "</param><param name=\"spacing\">1 1 1</param>"
		   "<param name=\"metric\">0</param></property>";
}
}    // namespace

TEST(KestravaFile, ForgedFilesAreRefusedBeforeAnythingLargeIsAllocated)
{
	TemporaryFolder folder;
	const std::string path = folder.file("forged.ksv");
	const std::string fourBytes(4, '\7');
	// the forger's own well-formed file loads, so the refusals below are for their one fault
	writeAll(path, forged(description(imageEntry("5121", "2", "2")), fourBytes));
	// The first successful load proves the forged layout is accepted. The second one reads the
	// loaded image back to confirm the 2 by 2 size.
	ASSERT_NO_THROW(KestravaFile::load(path));
	EXPECT_EQ(KestravaFile::load(path)->leftImageSet()->get(0)->img()->width(), 2);

	// Each case is a label, used in the failure message, and the file bytes. Every case changes
	// one thing from the accepted file above.
	const std::pair<std::string, std::string> cases[] = {
		{"huge image", forged(description(imageEntry("5121", "2000000000", "2000000000", "2000000000")), fourBytes)},
		{"image larger than the file", forged(description(imageEntry("5126", "2", "2")), fourBytes)},
		{"negative size", forged(description(imageEntry("5121", "-2", "-2")), fourBytes)},
		{"unknown pixel type", forged(description(imageEntry("5127", "2", "2")), fourBytes)},
		{"count and images differ", forged(description(imageEntry("5121", "2", "2"), 2), fourBytes)},
		{"size not a number", forged(description(imageEntry("5121", "two", "2")), fourBytes)},
		{"description longer than the file", forged(description(imageEntry("5121", "2", "2"))).substr(0, 60)},
		{"not XML", forged("<propertyfile><property name=\"StereoSharedImageSet\"><param", fourBytes)},
		{"another root", forged("<propertyfile><property name=\"Other\"/></propertyfile>", fourBytes)},
		{"no right set", forged("<propertyfile><property name=\"StereoSharedImageSet\"/></propertyfile>")},
		{"newer version", forged(description(imageEntry("5121", "2", "2")), fourBytes, 2)},
		{"another format", std::string("\x89PNG\r\n\x1a\n") + std::string(40, '\0')},
	};
	for (const auto& [name, bytes] : cases)
	{
		writeAll(path, bytes);
		EXPECT_THROW(KestravaFile::load(path), PySDKDevTools::IOError) << name;
	}
	// a description length beyond the file, read from the preamble
	std::string lying = forged(description(imageEntry("5121", "2", "2")), fourBytes);
	// Bytes 16 to 23 hold the description length, least significant first. Setting byte 23, the
	// most significant, to 0x7f makes the length at least 0x7f << 56, far beyond the file.
	lying[23] = '\x7f';
	writeAll(path, lying);
	EXPECT_THROW(KestravaFile::load(path), PySDKDevTools::IOError);

	// A path that does not exist and a directory are both reported as IOError, the same as
	// malformed content.
	EXPECT_THROW(KestravaFile::load(folder.file("missing.ksv")), PySDKDevTools::IOError);
	fs::create_directory(folder.file("folder.ksv"));
	EXPECT_THROW(KestravaFile::load(folder.file("folder.ksv")), PySDKDevTools::IOError);
}

TEST(KestravaFile, UnknownComponentsAreSkipped)
{
	TemporaryFolder folder;
	std::string text = description(imageEntry("5121", "2", "2"));
	const std::string components = "<property name=\"Components\"/>";
	// find returns the first Components, which belongs to the outer StereoSharedImageSet. That is
	// the set whose components are counted below.
	text.replace(text.find(components), components.size(),
				 "<property name=\"Components\"><property name=\"SomeoneElsesComponent\"/></property>");
	writeAll(folder.file("other.ksv"), forged(text, std::string(4, '\1')));
	const auto loaded = KestravaFile::load(folder.file("other.ksv"));
	EXPECT_EQ(loaded->components().size(), 0);
}

TEST(KestravaFileIoAlgorithm, WritesOneStereoSetAndFailsWithoutLeavingAFile)
{
	TemporaryFolder folder;
	StereoSharedImageSet stereo = sampleSet();
	SharedImageSet notStereo;
	// Each case pairs an input list with the status the writer must end with. Only the first one
	// is a single stereo set.
	const std::pair<DataList, int> cases[] = {
		{DataList{&stereo}, Algorithm::Success},
		{DataList{static_cast<Data*>(nullptr)}, Algorithm::InvalidInput},
		{DataList{&notStereo}, Algorithm::InvalidInput},
		{DataList{&stereo, &stereo}, Algorithm::InvalidInput},
	};
	for (const auto& [data, status] : cases)
	{
		// All cases write to the same out.ksv. The final count of one entry shows the refused
		// inputs created no file of their own.
		KestravaFileIoAlgorithm writer(data);
		writer.setLocation(folder.file("out.ksv"));
		writer.compute();
		EXPECT_EQ(writer.status(), status);
	}
	EXPECT_EQ(folder.entries(), 1u);

	KestravaFileIoAlgorithm nowhere(DataList{&stereo});
	// The parent directory does not exist. The write must fail with Error and must not create that
	// directory.
	nowhere.setLocation(folder.file("missing/out.ksv"));
	nowhere.compute();
	EXPECT_EQ(nowhere.status(), Algorithm::Error);
	EXPECT_FALSE(fs::exists(folder.file("missing")));
	EXPECT_EQ(folder.entries(), 1u);
}
