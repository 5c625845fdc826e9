/*
 * Saves and loads a stereo image set as one binary file. The file holds a 24-byte preamble (magic,
 * version, reserved word, description length), then an XML description of the stereo set and its
 * two sides, then the raw pixels of every left image followed by every right image. save builds
 * the description first and writes through Filesystem::safeSave. load reads through Reader, which
 * checks every length against the bytes the file still holds before anything is allocated. The
 * images are allocated from their layouts, the leftover byte count must match exactly, and only
 * then are pixels read.
 */
#include "StereoDetail.h"

#include <kestrava/algorithms/stereo/KestravaFile.h>
#include <kestrava/core/Filesystem.h>
#include <kestrava/core/PropertiesIO.h>
#include <kestrava/core/SafeSave.h>
#include <kestrava/algorithms/camera/CameraCalibrationDataComponent.h>
#include <kestrava/data/DataComponent.h>
#include <kestrava/data/StereoCalibrationDataComponent.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sys/stat.h>
#include <vector>

// Pixel blocks are copied between memory and file byte for byte, so the host's order must be the
// file's little-endian order.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the ksv pixel blocks are stored little-endian");

namespace Kestrava {
namespace KestravaFile {

namespace {
constexpr std::array<char, 8> kMagic = {'\x89', 'K', 'S', 'V', '\r', '\n', '\x1a', '\n'};
constexpr uint32_t kVersion = 1;
// 8 magic + 4 version + 4 reserved + 8 length bytes = 24; a shorter file is refused before any
// header field is parsed.
constexpr size_t kPreambleBytes = 24;

constexpr const char* kRoot = "StereoSharedImageSet";
constexpr const char* kComponents = "Components";
constexpr const char* kProperties = "Properties";
constexpr const char* kImage = "Image";
constexpr const char* kFisheye = "fisheye";
// Indexed by side: 0 is the left set and 1 the right one, in both save and loadChecked.
constexpr const char* kSides[2] = {"Left", "Right"};

// Every reading error ends here, so each message reads "Cannot load '<path>': <reason>", and load
// lets these pass through unchanged.
[[noreturn]] void fail(const std::string& path, const std::string& reason)
{
	const std::string message = "Cannot load '" + path + "': " + reason;
	throw PySDKDevTools::IOError(message.c_str());
}

// ---------------------------------------------------------------- writing

void describeComponents(Properties& parent, const DataComponentList& components)
{
	// Each non-null component becomes a child named by its id, which makeComponent maps back to a
	// type on loading; null entries are skipped.
	Properties& list = parent.addSubProperties(kComponents);
	for (int i = 0; i < components.size(); ++i)
		if (const DataComponentBase* component = components.at(i))
		{
			Properties& entry = list.addSubProperties(component->id());
			component->configuration(&entry);
			// the lens model is a plain field, not a parameter of the configuration
			if (const auto* camera = dynamic_cast<const CameraCalibrationDataComponent*>(component))
				entry.setParam(kFisheye, camera->fisheye);
		}
}

// Shared by the stereo set and each of its sides: the name, the matrix to world and the
// components, which restoreData reads back.
void describeData(Properties& tree, const Data& data)
{
	// the XML text would end the name at the null character
	if (data.name().find('\0') != std::string::npos)
		throw std::invalid_argument("the name of a data object contains a null character");
	tree.setParam("name", data.name());
	tree.setParam("matrixToWorld", data.matrixToWorld());
	describeComponents(tree, data.components());
}

void describeSet(Properties& tree, const SharedImageSet& set)
{
	describeData(tree, set);
	tree.setParam("modality", static_cast<int>(set.modality()));
	// Stored so that restoreSet can refuse a description whose Image entries were dropped or
	// added.
	tree.setParam("imageCount", set.size());
	// The set's properties become the single child of a Properties node; restoreSet takes that
	// first child back.
	tree.addSubProperties(kProperties).addSubProperties(std::make_unique<Properties>(set.properties()));
	for (int i = 0; i < set.size(); ++i)
	{
		const SharedImage* shared = set.get(i);
		// Refused here, before any file is opened, because writeFile reads every image's pixels
		// through these same pointers.
		if (!shared || !shared->img())
			throw std::invalid_argument("image " + std::to_string(i) + " of a set is missing");
		const Image& image = *shared->img();
		Properties& entry = tree.addSubProperties(kImage);
		entry.setParam("pixelType", image.typeCode());
		entry.setParam("width", image.width());
		entry.setParam("height", image.height());
		entry.setParam("slices", image.slices());
		entry.setParam("channels", image.channels());
		entry.setParam("spacing", image.spacing());
		entry.setParam("metric", image.isMetric());
	}
}

// Lowest byte first: 0x0102 with bytes = 2 writes 0x02, then 0x01.
void writeUnsigned(std::ostream& out, uint64_t value, int bytes)
{
	for (int i = 0; i < bytes; ++i)
		out.put(static_cast<char>((value >> (8 * i)) & 0xff));
}

bool writeFile(const std::string& path, const std::string& description, const StereoSharedImageSet& stereo)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	if (!out)
		return false;
	out.write(kMagic.data(), kMagic.size());
	writeUnsigned(out, kVersion, 4);
	// The reserved word is written as zero; readDescription reads it and ignores it.
	writeUnsigned(out, 0, 4);
	writeUnsigned(out, description.size(), 8);
	out.write(description.data(), static_cast<std::streamsize>(description.size()));
	// Pixel blocks follow in the order the description lists the images: all left ones, then all
	// right ones. The inner loop stops once the stream has failed.
	for (const auto& set : {stereo.leftImageSet(), stereo.rightImageSet()})
		for (int i = 0; i < set->size() && out; ++i)
		{
			const Image& image = *set->get(i)->img();
			out.write(static_cast<const char*>(image.data()), static_cast<std::streamsize>(image.byteSize()));
		}
	// Closing flushes the stream, so a write or flush that failed shows in fail() and is returned
	// to safeSave as false.
	out.close();
	return !out.fail();
}

// ---------------------------------------------------------------- reading

class Reader
{
public:
	// Only a regular file is opened, and its size comes from stat. m_remaining is therefore the
	// byte budget that every later read is checked against.
	explicit Reader(const std::string& path)
		: m_path(path)
	{
		if (Filesystem::hasNullCharacter(path))
			fail(path, "the path contains a null character");
		struct stat info;
		if (stat(path.c_str(), &info) != 0)
			fail(path, std::strerror(errno));
		if (!S_ISREG(info.st_mode))
			fail(path, "not a regular file");
		m_in.open(path, std::ios::binary);
		if (!m_in)
			fail(path, std::strerror(errno));
		m_remaining = static_cast<uint64_t>(info.st_size);
	}

	uint64_t remaining() const { return m_remaining; }

	void read(void* target, uint64_t bytes, const char* what)
	{
		// Checked before reading, so a length taken from the file can never ask for more bytes
		// than the file holds.
		if (bytes > m_remaining)
			fail(m_path, std::string("the file ends inside the ") + what);
		m_in.read(static_cast<char*>(target), static_cast<std::streamsize>(bytes));
		// A short read, for example from a file that shrank after stat, fails the same way.
		if (static_cast<uint64_t>(m_in.gcount()) != bytes)
			fail(m_path, std::string("the file ends inside the ") + what);
		m_remaining -= bytes;
	}

	// The reverse of writeUnsigned: raw {0x02, 0x01} with bytes = 2 gives 0x01, then (0x01 << 8) |
	// 0x02 = 0x0102.
	uint64_t readUnsigned(int bytes, const char* what)
	{
		uint8_t raw[8] = {};
		read(raw, static_cast<uint64_t>(bytes), what);
		uint64_t value = 0;
		for (int i = bytes - 1; i >= 0; --i)
			value = (value << 8) | raw[i];
		return value;
	}

	const std::string& path() const { return m_path; }

private:
	std::string m_path;
	std::ifstream m_in;
	uint64_t m_remaining = 0;
};

/// The description of one image, checked: a known pixel type and positive
/// sizes whose byte count fits in what the file still holds.
struct ImageLayout
{
	PixelType type = PixelType::UByte;
	int width = 0, height = 0, slices = 0, channels = 0;
	Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
	bool metric = false;
	uint64_t bytes = 0;
};

// A missing or unparsable parameter fails the load, naming the key and the node it was looked for
// in.
template <typename T>
T required(const Properties& tree, const std::string& key, const std::string& path)
{
	T value{};
	if (!tree.param<T>(key, value))
		fail(path, "the description lacks a valid '" + key + "' in '" + tree.name() + "'");
	return value;
}

ImageLayout readLayout(const Properties& entry, const std::string& path)
{
	ImageLayout layout;
	const int typeCode = required<int>(entry, "pixelType", path);
	// A size of 0 marks a code pixelTypeSize does not know; it is refused before the cast to
	// PixelType.
	const int elementSize = pixelTypeSize(typeCode);
	if (elementSize == 0)
		fail(path, "unknown pixel type " + std::to_string(typeCode));
	layout.type = static_cast<PixelType>(typeCode);
	layout.width = required<int>(entry, "width", path);
	layout.height = required<int>(entry, "height", path);
	layout.slices = required<int>(entry, "slices", path);
	layout.channels = required<int>(entry, "channels", path);
	layout.spacing = required<Eigen::Vector3d>(entry, "spacing", path);
	layout.metric = required<bool>(entry, "metric", path);
	uint64_t bytes = static_cast<uint64_t>(elementSize);
	// The byte count is the element size times width, height, slices and channels. For example,
	// 4-byte floats at 640 x 480 x 1 x 1 give 4 * 640 * 480 = 1228800 bytes.
	for (int n : {layout.width, layout.height, layout.slices, layout.channels})
	{
		if (n <= 0)
			fail(path, "an image has a size that is not positive");
		// Checked before each multiply: a product past 2^64 - 1 could not fit in any file, so it
		// is reported as too large.
		if (bytes > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(n))
			fail(path, "an image is larger than the file");
		bytes *= static_cast<uint64_t>(n);
	}
	layout.bytes = bytes;
	return layout;
}

// Only these two component types can be restored; any other id yields null, and restoreData skips
// it with a warning.
std::unique_ptr<DataComponentBase> makeComponent(const std::string& id)
{
	if (id == "StereoCalibrationDataComponent")
		return std::make_unique<StereoCalibrationDataComponent>();
	if (id == "CameraCalibrationDataComponent")
		return std::make_unique<CameraCalibrationDataComponent>();
	return nullptr;
}

void restoreData(Data& data, const Properties& tree, const std::string& path)
{
	data.setName(required<std::string>(tree, "name", path));
	data.setMatrixToWorld(required<Eigen::Matrix4d>(tree, "matrixToWorld", path));
	const Properties* components = tree.subProperties(kComponents);
	if (!components)
		fail(path, "the description lacks the components of '" + tree.name() + "'");
	for (const auto& entry : components->children())
	{
		std::unique_ptr<DataComponentBase> component = makeComponent(entry->name());
		if (!component)
		{
			KESTRAVA_LOG(Log::Warning, StereoDetail::kLogCategory,
						 "'" + path + "': skipping a data component of unknown type '" + entry->name() + "'");
			continue;
		}
		component->configure(entry.get());
		if (auto* camera = dynamic_cast<CameraCalibrationDataComponent*>(component.get()))
			camera->fisheye = entry->paramOr(kFisheye, false);
		data.components().add(std::move(component));
	}
}

/// A set as described, its images allocated but not yet filled, after
/// checking that all their pixels together are exactly `pixelBytes`.
std::shared_ptr<SharedImageSet> restoreSet(const Properties& tree, const std::string& path, uint64_t& pixelBytes)
{
	auto set = std::make_shared<SharedImageSet>();
	restoreData(*set, tree, path);
	const int modality = required<int>(tree, "modality", path);
	// The range check keeps the cast within the enumerators from Data::Undefined to Data::Label.
	if (modality < Data::Undefined || modality > Data::Label)
		fail(path, "unknown modality " + std::to_string(modality));
	set->setModality(static_cast<Data::Modality>(modality));
	if (const Properties* properties = tree.subProperties(kProperties); properties && !properties->children().empty())
		set->properties() = *properties->children().front();

	const std::vector<const Properties*> entries = tree.subPropertiesList(kImage);
	// The stored count must equal the number of Image entries found.
	if (required<int>(tree, "imageCount", path) != static_cast<int>(entries.size()))
		fail(path, "the image count of '" + tree.name() + "' does not match its images");
	for (const Properties* entry : entries)
	{
		const ImageLayout layout = readLayout(*entry, path);
		// pixelBytes carries over from the left side to the right one, and each image takes its
		// bytes from what follows the description. The images allocated in total therefore never
		// exceed the file's size.
		if (layout.bytes > pixelBytes)
			fail(path, "the file is shorter than its images");
		pixelBytes -= layout.bytes;
		// Left uninitialised; loadChecked fills the pixels only after both sides' layouts have
		// been accepted.
		auto image = std::make_shared<Image>(layout.type, layout.width, layout.height, layout.slices, layout.channels,
											 Image::Uninitialized{});
		image->setSpacing(layout.spacing);
		image->setMetric(layout.metric);
		set->add(std::make_shared<SharedImage>(std::move(image)));
	}
	return set;
}

/// The description tree, after the preamble has been checked.
std::unique_ptr<Properties> readDescription(Reader& reader)
{
	std::array<char, 8> magic{};
	reader.read(magic.data(), magic.size(), "header");
	if (magic != kMagic)
		fail(reader.path(), "not a Kestrava stereo file");
	const uint64_t version = reader.readUnsigned(4, "header");
	if (version != kVersion)
		fail(reader.path(), "unsupported format version " + std::to_string(version));
	// The reserved word is read and ignored.
	reader.readUnsigned(4, "header");
	const uint64_t length = reader.readUnsigned(8, "header");
	// Bounded by the file's remaining bytes and by the largest document PropertiesIO accepts, both
	// checked before the string is allocated.
	if (length > reader.remaining() || length > PropertiesIO::kMaxDocumentBytes)
		fail(reader.path(), "the description is longer than the file");
	std::string text(static_cast<size_t>(length), '\0');
	reader.read(text.data(), length, "description");
	std::string error;
	std::unique_ptr<Properties> tree = PropertiesIO::loadFromString(text, &error);
	// The root node must be named as kRoot; the parser's error, if it gave one, is appended to the
	// message.
	if (!tree || tree->name() != kRoot)
		fail(reader.path(), "the description is not valid" + (error.empty() ? std::string() : ": " + error));
	return tree;
}
std::unique_ptr<StereoSharedImageSet> loadChecked(const std::string& path)
{
	const Filesystem::LoadGuard reading(path);
	Reader reader(path);
	if (reader.remaining() < kPreambleBytes)
		fail(path, "the file is too short to be a Kestrava stereo file");
	const std::unique_ptr<Properties> description = readDescription(reader);

	// Everything after the description must be exactly the pixels of both sets.
	uint64_t pixelBytes = reader.remaining();
	std::shared_ptr<SharedImageSet> sets[2];
	for (int side = 0; side < 2; ++side)
	{
		const Properties* tree = description->subProperties(kSides[side]);
		if (!tree)
			fail(path, std::string("the description lacks the ") + kSides[side] + " image set");
		sets[side] = restoreSet(*tree, path, pixelBytes);
	}
	// Trailing bytes are refused as well, so the description and the pixel data must match byte
	// for byte.
	if (pixelBytes != 0)
		fail(path, "the file holds more bytes than its images");

	auto stereo = std::make_unique<StereoSharedImageSet>(sets[0], sets[1]);
	// The stereo set's own name, matrix and components come from the root node.
	restoreData(*stereo, *description, path);
	for (const auto& set : sets)
		for (int i = 0; i < set->size(); ++i)
		{
			Image& image = *set->get(i)->img();
			// Read in the order writeFile wrote them: left images, then right images.
			reader.read(image.data(), image.byteSize(), "pixels");
		}
	return stereo;
}
}    // namespace

void save(const StereoSharedImageSet& stereo, const std::string& path)
{
	Properties description(kRoot);
	// Describing throws for a null character in a name or a missing image; such errors become an
	// IOError before any file is opened.
	try
	{
		describeData(description, stereo);
		for (int side = 0; side < 2; ++side)
			describeSet(description.addSubProperties(kSides[side]),
						side == 0 ? *stereo.leftImageSet() : *stereo.rightImageSet());
	}
	catch (const std::exception& e)
	{
		const std::string message = "Cannot write '" + Filesystem::printablePath(path) + "': " + e.what();
		throw PySDKDevTools::IOError(message.c_str());
	}
	const std::string text = PropertiesIO::saveToString(description, PropertiesIO::Indented, "");
	if (text.size() > PropertiesIO::kMaxDocumentBytes)    // it could not be read back
		throw PySDKDevTools::IOError(
			("Cannot write '" + Filesystem::printablePath(path) + "': the set holds too many images").c_str());
	// writeFile's result is returned to Filesystem::safeSave for the path that safeSave passes in.
	Filesystem::safeSave(path, [&](const std::string& temporary) { return writeFile(temporary, text, stereo); });
}

std::unique_ptr<StereoSharedImageSet> load(const std::string& path)
{
	try
	{
		return loadChecked(path);
	}
	catch (const PySDKDevTools::IOError&)
	{
		// IOErrors already carry the "Cannot load" message, so they pass through as they are; any
		// other exception gets that message through fail.
		throw;
	}
	catch (const std::exception& e)    // an allocation that failed, for one
	{
		fail(path, e.what());
	}
}

}    // namespace KestravaFile
}    // namespace Kestrava
