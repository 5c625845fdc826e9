#include "UndistortionMaps.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgproc.hpp>

#include <kestrava/algorithms/parallel/ParallelFor.h>
#include <kestrava/algorithms/parallel/Scratch.h>
#include <kestrava/core/AfterFork.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <stdexcept>

namespace Kestrava {
namespace UndistortionMaps {

namespace {

// Two rigs' worth of maps (a stereo rig needs one per camera), and no more
// than a few 4K cameras' worth of memory: the newest maps are always kept.
constexpr size_t kKeptMaps = 4;
constexpr size_t kKeptBytes = size_t(256) << 20;
// Float maps wait for a camera's second image only for the newest cameras (a
// rig's two): a run of cameras each seen once then makes every new camera's
// float maps in the memory the one before last gave back, instead of mapping
// fresh pages while older ones sit unused in the kept maps.
constexpr size_t kFloatMapsHeld = 2;

/// Everything the maps depend on, compared bit for bit.
struct Key
{
	double values[9 + 5 + 9 + 12];
	int width, height;
	bool fisheye;

	bool operator==(const Key& other) const
	{
		return width == other.width && height == other.height && fisheye == other.fisheye &&
			   std::memcmp(values, other.values, sizeof(values)) == 0;
	}
};

Key keyOf(const Request& request)
{
	Key key{};
	double* end = key.values;
	const auto append = [&end](const double* values, size_t n) {
		std::memcpy(end, values, n * sizeof(double));
		end += n;
	};
	append(request.K.data(), 9);
	append(request.distortion.data(), 5);
	append(request.R.data(), 9);
	append(request.P.data(), 12);
	key.width = request.size.width;
	key.height = request.size.height;
	key.fisheye = request.fisheye;
	return key;
}

struct Entry
{
	Key key;
	std::shared_ptr<const Maps> maps;
};

class Kept
{
public:
	std::shared_ptr<const Maps> find(const Key& key)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
			if (it->key == key)
			{
				m_entries.splice(m_entries.begin(), m_entries, it);    // most recently used first
				return it->maps;
			}
		return nullptr;
	}

	void keep(const Key& key, std::shared_ptr<const Maps> maps)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
			if (it->key == key)    // made by another thread meanwhile
			{
				m_entries.erase(it);
				break;
			}
		m_entries.push_front(Entry{key, std::move(maps)});
		size_t bytes = 0, count = 0;
		for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
		{
			bytes += it->maps->bytes();
			if (++count > 1 && (count > kKeptMaps || bytes > kKeptBytes))
			{
				m_entries.erase(it, m_entries.end());
				break;
			}
		}
	}

	/// Lets go of the float maps of all but the newest `held` maps that hold them.
	void letGoOfFloatMapsBeyond(size_t held)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		for (const Entry& entry : m_entries)
			if (entry.maps->holdsFloatMaps())
			{
				if (held > 0)
					--held;
				else
					entry.maps->letGoOfFloatMaps();
			}
	}

	int count()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return static_cast<int>(m_entries.size());
	}

private:
	std::mutex m_mutex;
	std::list<Entry> m_entries;
};

Kept* newKept()
{
	return new Kept;
}

/// Memory of maps let go, for the next maps; a map's block goes back to the
/// pool of the process that gives it back.
Scratch::Pool* newMapMemory()
{
	return new Scratch::Pool(kKeptBytes);
}

// Both are taken by threads undistorting in parallel: a child made by fork()
// starts with none of its parent's maps and memory. Neither is destroyed
// when the process exits, so no map outlives the pool it goes back to.
const AfterFork::PerProcess<Kept, &newKept> g_kept;
const AfterFork::PerProcess<Scratch::Pool, &newMapMemory> g_mapMemory;

Kept& kept()
{
	return *g_kept;
}

Scratch::Pool& mapMemory()
{
	return *g_mapMemory;
}

/// Bytes of a matrix of `size` and `type`, at least 1, counted in size_t:
/// width times height overflows int from 46341x46341 on.
size_t bytesFor(cv::Size size, int type)
{
	if (size.width < 0 || size.height < 0)
		throw std::invalid_argument("a matrix cannot have a negative size");
	const size_t pixels = static_cast<size_t>(size.width) * static_cast<size_t>(size.height);
	const size_t element = static_cast<size_t>(CV_ELEM_SIZE(type));
	if (element != 0 && pixels > std::numeric_limits<size_t>::max() / element)
		throw std::bad_alloc();
	return std::max<size_t>(1, pixels * element);
}

/// Refuses images that OpenCV's remap cannot take, before any map is made
/// for them.
void checkRemappable(const cv::Size& size)
{
	if (size.width <= 0 || size.height <= 0 || size.width > kLongestSide || size.height > kLongestSide)
		throw std::invalid_argument(fmt::format("images of {}x{} pixels cannot be remapped: OpenCV remaps images of 1 "
												"to {} pixels across and down",
												size.width, size.height, kLongestSide));
}

/// cv::initUndistortRectifyMap's float maps (CV_32FC1) of `request`, into
/// `x` and `y`, which already have the request's size and that type.
void makeFloatMaps(const Request& request, cv::Mat& x, cv::Mat& y)
{
	cv::Mat K, R, P, distortion;
	cv::eigen2cv(request.K, K);
	cv::eigen2cv(request.R, R);
	cv::eigen2cv(request.P, P);
	const void* buffers[2] = {x.data, y.data};
	if (request.fisheye)
	{
		cv::eigen2cv(Eigen::Vector4d(request.distortion.head<4>()), distortion);
		cv::fisheye::initUndistortRectifyMap(K, distortion, R, P, request.size, CV_32FC1, x, y);
	}
	else
	{
		cv::eigen2cv(request.distortion, distortion);
		cv::initUndistortRectifyMap(K, distortion, R, P, request.size, CV_32FC1, x, y);
	}
	CV_Assert(x.data == buffers[0] && y.data == buffers[1]);    // written in place
}

size_t bytesOf(const cv::Mat& m)
{
	return m.total() * m.elemSize();
}

/// Rows per conversion task: enough work to be worth handing to a thread.
constexpr size_t kRowsPerTask = 64;

/// cv::convertMaps of the float maps `x`, `y` into `first` and `second`
/// (which already have their size and type), rows split among the workers:
/// each pixel is converted on its own, so the result is the same.
void convertMaps(const cv::Mat& x, const cv::Mat& y, cv::Mat& first, cv::Mat& second, bool nearest)
{
	Parallel::forChunks(static_cast<size_t>(x.rows), kRowsPerTask, [&](size_t begin, size_t end) {
		const cv::Range rows(static_cast<int>(begin), static_cast<int>(end));
		cv::Mat firstRows = first.rowRange(rows);
		cv::Mat secondRows = second.empty() ? cv::Mat() : second.rowRange(rows);
		const void* buffers[2] = {firstRows.data, secondRows.data};
		cv::convertMaps(x.rowRange(rows), y.rowRange(rows), firstRows, secondRows, CV_16SC2, nearest);
		CV_Assert(firstRows.data == buffers[0] && secondRows.data == buffers[1]);
	});
}

/// Pixels a thread remaps at a time. cv::remap hands out 64K pixels at a
/// time: a 640x480 image then keeps five threads busy and a 1280x720 one
/// leaves most of them idle for its last fifth; strips of this size share the
/// work among all threads, and a small image still runs on the calling
/// thread alone.
constexpr double kPixelsPerStrip = 16384;

/// cv::remap of `source` through the maps `first`, `second` (`second` empty
/// for whole-pixel maps) into `target`, which has the maps' size already: rows
/// of the target are split among the threads, each remapped on its own (a
/// pixel depends on its own map entries and the source alone, so the result
/// is the same).
void remapInStrips(const cv::Mat& source, cv::Mat& target, const cv::Mat& first, const cv::Mat& second,
				   int interpolation)
{
	const double strips = std::ceil(static_cast<double>(target.total()) / kPixelsPerStrip);
	cv::parallel_for_(
		cv::Range(0, target.rows),
		[&](const cv::Range& rows) {
			cv::Mat targetRows = target.rowRange(rows);
			const void* buffer = targetRows.data;
			// inside a parallel loop, cv::remap runs on this thread alone
			cv::remap(source, targetRows, first.rowRange(rows), second.empty() ? cv::Mat() : second.rowRange(rows),
					  interpolation, cv::BORDER_CONSTANT, cv::Scalar::all(0));
			CV_Assert(targetRows.data == buffer);    // written in place, not into a new matrix
		},
		strips);
}

}    // namespace

MapMatrix::MapMatrix(cv::Size size, int type)
	: m_block(mapMemory().take(bytesFor(size, type)))
{
	matrix = cv::Mat(size, type, m_block);
}

MapMatrix::~MapMatrix()
{
	mapMemory().give(m_block);
}

/// The float maps of a request, on memory kept for maps.
struct Maps::FloatMaps
{
	explicit FloatMaps(const Request& request)
		: x(request.size, CV_32FC1)
		, y(request.size, CV_32FC1)
	{
		makeFloatMaps(request, x.matrix, y.matrix);
	}
	MapMatrix x, y;
};

Maps::Maps(const Request& request)
	: m_request(request)
	, m_float(std::make_shared<const FloatMaps>(request))
{
}

Maps::~Maps() = default;

std::shared_ptr<const Maps::FloatMaps> Maps::floatMaps() const
{
	{
		std::lock_guard<std::mutex> lock(m_floatMutex);
		if (m_float)
			return m_float;
	}
	// let go of (fixed-point maps made, or room made for other cameras): made again
	return std::make_shared<const FloatMaps>(m_request);
}

void Maps::makeFixed() const
{
	std::call_once(m_fixedMade, [this] {
		const auto floats = floatMaps();
		auto xy = std::make_unique<MapMatrix>(m_request.size, CV_16SC2);
		auto fraction = std::make_unique<MapMatrix>(m_request.size, CV_16UC1);
		convertMaps(floats->x.matrix, floats->y.matrix, xy->matrix, fraction->matrix, false);
		m_xy = std::move(xy);
		m_fraction = std::move(fraction);
		m_hasFixed = true;
		// a remap still reading them holds them until it ends
		std::lock_guard<std::mutex> lock(m_floatMutex);
		m_float.reset();
	});
}

const cv::Mat& Maps::nearest() const
{
	std::call_once(m_nearestMade, [this] {
		// from the float maps: the fixed-point ones have lost how they round
		const auto floats = floatMaps();
		auto nearest = std::make_unique<MapMatrix>(m_request.size, CV_16SC2);
		cv::Mat none;
		convertMaps(floats->x.matrix, floats->y.matrix, nearest->matrix, none, true);
		m_nearest = std::move(nearest);
		m_hasNearest = true;
	});
	return m_nearest->matrix;
}

void Maps::remap(const cv::Mat& source, cv::Mat& target, int interpolation) const
{
	CV_Assert(target.size() == size() && target.type() == source.type());
	if (interpolation == cv::INTER_NEAREST)
		remapInStrips(source, target, nearest(), cv::Mat(), interpolation);
	else if (!m_used.exchange(true))
	{
		// the first image: converting the maps would cost as much as remapping
		// from the float maps, and a camera may never be seen again
		const auto floats = floatMaps();
		remapInStrips(source, target, floats->x.matrix, floats->y.matrix, interpolation);
	}
	else
	{
		makeFixed();
		remapInStrips(source, target, m_xy->matrix, m_fraction->matrix, interpolation);
	}
}

bool Maps::holdsFloatMaps() const
{
	std::lock_guard<std::mutex> lock(m_floatMutex);
	return m_float != nullptr;
}

void Maps::letGoOfFloatMaps() const
{
	std::shared_ptr<const FloatMaps> released;
	{
		std::lock_guard<std::mutex> lock(m_floatMutex);
		released.swap(m_float);
	}
}

size_t Maps::bytes() const
{
	size_t total = 0;
	{
		std::lock_guard<std::mutex> lock(m_floatMutex);
		if (m_float)
			total += bytesOf(m_float->x.matrix) + bytesOf(m_float->y.matrix);
	}
	if (m_hasFixed)
		total += bytesOf(m_xy->matrix) + bytesOf(m_fraction->matrix);
	if (m_hasNearest)
		total += bytesOf(m_nearest->matrix);
	return total;
}

std::shared_ptr<const Maps> get(const Eigen::Matrix3d& K, const Eigen::Matrix<double, 5, 1>& distortion, bool fisheye,
								const Eigen::Matrix3d& R, const Eigen::Matrix<double, 3, 4>& P, const cv::Size& size)
{
	checkRemappable(size);
	const Request request{K, distortion, fisheye, R, P, size};
	const Key key = keyOf(request);
	if (auto found = kept().find(key))
		return found;
	// before the new maps take memory, so that they can take what is given back
	kept().letGoOfFloatMapsBeyond(kFloatMapsHeld - 1);
	// made outside the lock: other cameras' maps are not held up meanwhile
	auto maps = std::make_shared<const Maps>(request);
	kept().keep(key, maps);
	return maps;
}

int keptCount()
{
	return kept().count();
}

}    // namespace UndistortionMaps
}    // namespace Kestrava
