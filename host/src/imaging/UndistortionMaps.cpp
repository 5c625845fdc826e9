#include "UndistortionMaps.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <cstring>
#include <list>
#include <mutex>

namespace Kestrava {
namespace UndistortionMaps {

namespace {

// Two rigs' worth of maps (a stereo rig needs one per camera), and no more
// than a few 4K cameras' worth of memory: the newest maps are always kept.
constexpr size_t kKeptMaps = 4;
constexpr size_t kKeptBytes = size_t(256) << 20;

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

Key keyOf(const Eigen::Matrix3d& K, const Eigen::Matrix<double, 5, 1>& distortion, bool fisheye,
		  const Eigen::Matrix3d& R, const Eigen::Matrix<double, 3, 4>& P, const cv::Size& size)
{
	Key key{};
	double* end = key.values;
	const auto append = [&end](const double* values, size_t n) {
		std::memcpy(end, values, n * sizeof(double));
		end += n;
	};
	append(K.data(), 9);
	append(distortion.data(), 5);
	append(R.data(), 9);
	append(P.data(), 12);
	key.width = size.width;
	key.height = size.height;
	key.fisheye = fisheye;
	return key;
}

struct Entry
{
	Key key;
	std::shared_ptr<const Maps> maps;
};

size_t bytesOf(const Maps& maps)
{
	return maps.x.total() * maps.x.elemSize() + maps.y.total() * maps.y.elemSize();
}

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
			bytes += bytesOf(*it->maps);
			if (++count > 1 && (count > kKeptMaps || bytes > kKeptBytes))
			{
				m_entries.erase(it, m_entries.end());
				break;
			}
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

Kept& kept()
{
	static Kept instance;
	return instance;
}

std::shared_ptr<const Maps> make(const Eigen::Matrix3d& K, const Eigen::Matrix<double, 5, 1>& distortion,
								 bool fisheye, const Eigen::Matrix3d& R, const Eigen::Matrix<double, 3, 4>& P,
								 const cv::Size& size)
{
	cv::Mat k, r, p;
	cv::eigen2cv(K, k);
	cv::eigen2cv(R, r);
	cv::eigen2cv(P, p);
	auto maps = std::make_shared<Maps>();
	if (fisheye)
	{
		cv::Mat d;
		cv::eigen2cv(Eigen::Vector4d(distortion.head<4>()), d);
		cv::fisheye::initUndistortRectifyMap(k, d, r, p, size, CV_32FC1, maps->x, maps->y);
	}
	else
	{
		cv::Mat d;
		cv::eigen2cv(distortion, d);
		cv::initUndistortRectifyMap(k, d, r, p, size, CV_32FC1, maps->x, maps->y);
	}
	return maps;
}

}    // namespace

std::shared_ptr<const Maps> get(const Eigen::Matrix3d& K, const Eigen::Matrix<double, 5, 1>& distortion, bool fisheye,
								const Eigen::Matrix3d& R, const Eigen::Matrix<double, 3, 4>& P, const cv::Size& size)
{
	const Key key = keyOf(K, distortion, fisheye, R, P, size);
	if (auto found = kept().find(key))
		return found;
	// made outside the lock: other cameras' maps are not held up meanwhile
	std::shared_ptr<const Maps> maps = make(K, distortion, fisheye, R, P, size);
	kept().keep(key, maps);
	return maps;
}

int keptCount()
{
	return kept().count();
}

}    // namespace UndistortionMaps
}    // namespace Kestrava
