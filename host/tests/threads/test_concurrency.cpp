// Eight threads on one object each, and on one object shared under its use
// lock, give the results of a single thread: detection, matching and
// pruning, overlap, collision, pose graph, and marker and point-cloud files.
// Run under ThreadSanitizer (scripts/sanitize thread) this shows the host
// keeps no state that separate objects share.

#include "features/SyntheticScene.h"

#include <kestrava/algorithms/markers/MarkerConfiguration.h>
#include <kestrava/algorithms/geometry/MeshGroupCollisionDetection.h>
#include <kestrava/algorithms/geometry/PointCloudOverlapAlgorithm.h>
#include <kestrava/algorithms/posegraph/PoseGraphOptimization.h>
#include <kestrava/algorithms/features/FeatureDetectionAlgorithm.h>
#include <kestrava/core/PropertiesIO.h>
#include <kestrava/io/DataIO.h>
#include <kestrava/data/PointCloud.h>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

using namespace Kestrava;

namespace {

// The number of threads in each test. The single-threaded reference runs pass kThreads as their
// index, so their files never share a name with threads 0 to 7.
constexpr int kThreads = 8;

/// Calls work(i) for every i in [0, kThreads) on a thread of its own, all
/// released together; returns the results in order (a thread's exception
/// reaches the caller).
template <typename F>
auto inThreads(F work) -> std::vector<decltype(work(0))>
{
	// A start gate: every thread waits on the shared future, and set_value releases all eight
	// together once they are launched, so their work overlaps as much as possible.
	std::promise<void> go;
	std::shared_future<void> start = go.get_future().share();
	std::vector<std::future<decltype(work(0))>> running;
	for (int i = 0; i < kThreads; ++i)
		running.push_back(std::async(std::launch::async, [&work, start, i] {
			start.wait();
			return work(i);
		}));
	go.set_value();
	std::vector<decltype(work(0))> results;
	for (auto& r : running)
		results.push_back(r.get());
	return results;
}

/// A file name of its own for thread `i` of the running test.
std::string pathFor(const std::string& stem, int i, const std::string& suffix)
{
	const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
	// Typed suite names hold a '/', such as "Concurrency/MarkerFile", so the replace turns
	// "Concurrency/MarkerFile_..._board3.xml" into one flat file name under TempDir.
	std::string name = std::string(test->test_suite_name()) + "_" + test->name() + "_" + stem + std::to_string(i) + suffix;
	std::replace(name.begin(), name.end(), '/', '_');
	return ::testing::TempDir() + name;
}

Eigen::Matrix4d pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// The axis is normalised, so an axis of any length gives a pure rotation by angle radians. The
	// translation fills the last column.
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
	m.topRightCorner<3, 1>() = translation;
	return m;
}

// A side by side grid of unit spacing in the z = 0 plane, moved by shift, with every normal +z. A
// side of 30 gives 900 points.
PointCloud planeCloud(int side, const Eigen::Vector3d& shift)
{
	std::vector<Eigen::Vector3d> points, normals;
	for (int x = 0; x < side; ++x)
		for (int y = 0; y < side; ++y)
		{
			points.push_back(Eigen::Vector3d(x, y, 0) + shift);
			normals.emplace_back(0, 0, 1);
		}
	return PointCloud(points, normals, {});
}

Mesh cube(double half)
{
	std::vector<Eigen::Vector3d> v;
	for (double x : {-half, half})
		for (double y : {-half, half})
			for (double z : {-half, half})
				v.emplace_back(x, y, z);
	// vertex index = 4 * (x > 0) + 2 * (y > 0) + (z > 0)
	const int quads[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
	std::vector<Eigen::Vector3i> t;
	for (const auto& q : quads)
	{
		t.emplace_back(q[0], q[1], q[2]);
		// Each quad is split along its q0 to q2 diagonal, so the six faces give 12 triangles.
		t.emplace_back(q[0], q[2], q[3]);
	}
	return Mesh(v, t);
}

// ------------------------------------------------------------------ the cases
// Each case makes its object (with whatever data it works on) and runs one
// whole use of it, holding the object's use lock as a caller that may share
// it must. Results are flat lists of numbers, compared exactly.

using Numbers = std::vector<double>;

// Two 320 by 240 images: a textured one and its warp by the test homography, detected, matched and
// then pruned with the homography pruner.
struct Detection
{
	struct Object
	{
		SharedImageSet images;
		std::unique_ptr<FeatureDetectionAlgorithm> algorithm;
	};

	static std::unique_ptr<Object> make()
	{
		auto object = std::make_unique<Object>();
		const Testing::GreyImage source = Testing::texturedImage(320, 240, 5);
		object->images.add(Testing::toSharedImage(source));
		object->images.add(Testing::toSharedImage(Testing::warp(source, Testing::testHomography(320, 240))));
		object->algorithm = std::make_unique<FeatureDetectionAlgorithm>(&object->images);
		object->algorithm->p_prunerType.setValue("Homography");
		return object;
	}

	static Numbers run(Object& object, int)
	{
		FeatureDetectionAlgorithm& algorithm = *object.algorithm;
		// The lock spans compute and every read after it, so in the shared test no other thread
		// can recompute between this thread's compute and its reads.
		const std::lock_guard<std::mutex> inUse(algorithm.useMutex());
		algorithm.compute();
		// The status comes first. A run that fails returns it alone, and a one-number reference is
		// rejected by ASSERT_GT in the tests.
		Numbers result{static_cast<double>(algorithm.status())};
		const auto& keypoints = algorithm.keypoints();
		if (keypoints.size() != 2)
			return result;
		for (const auto& image : keypoints)
			for (const Keypoint& k : image)
				result.insert(result.end(), {k.location.x(), k.location.y(), k.angle, k.response});
		const std::vector<FeatureMatch> matches = algorithm.matcher()->match(keypoints[0], keypoints[1]);
		const Eigen::Vector2i size(320, 240);
		for (const FeatureMatch& m : algorithm.pruner()->prune(keypoints[0], keypoints[1], matches, size, size))
			result.insert(result.end(), {double(m.sourceIndex), double(m.targetIndex), m.score});
		return result;
	}
};

// Two 30 by 30 grids, the second moved 10.3 along x and slightly in y and z, so they overlap only
// in part.
struct Overlap
{
	struct Object
	{
		PointCloud a = planeCloud(30, {0, 0, 0});
		PointCloud b = planeCloud(30, {10.3, 0.2, 0.4});
		PointCloudOverlapAlgorithm algorithm{{&a, &b}};
	};

	static std::unique_ptr<Object> make()
	{
		auto object = std::make_unique<Object>();
		// RMS is switched on once in make. The remaining switches are set in run under the lock.
		object->algorithm.setComputeRMS(true);
		return object;
	}

	static Numbers run(Object& object, int)
	{
		PointCloudOverlapAlgorithm& algorithm = object.algorithm;
		const std::lock_guard<std::mutex> inUse(algorithm.useMutex());
		algorithm.setComputeOverlapMap(true);
		algorithm.setExportOverlapPointClouds(true);
		algorithm.compute();
		Numbers result{static_cast<double>(algorithm.status())};
		if (!algorithm.hasOverlapMap())
			return result;
		std::vector<bool> mask;
		// overlap(0, 1, &mask) also fills mask, and its booleans are appended as 0 or 1.
		result.insert(result.end(), {algorithm.overlap(0, 1, &mask), algorithm.rms(0, 1), algorithm.overlap(1, 0, nullptr)});
		result.insert(result.end(), mask.begin(), mask.end());
		OwningDataList outputs = algorithm.takeOutput();
		for (auto& cloud : outputs.extractAll<PointCloud>(Data::Any))
			for (const Eigen::Vector3d& p : cloud->points())
				result.insert(result.end(), {p.x(), p.y(), p.z()});
		return result;
	}
};

struct Collision
{
	struct Object
	{
		// Group 0 holds the first cube, and group 1 holds the stretched cube and the small one.
		Mesh first = cube(1.0), stretched = cube(1.0), small = cube(0.5);
		MeshGroupCollisionDetection detection;
	};

	static std::unique_ptr<Object> make()
	{
		auto object = std::make_unique<Object>();
		// a matrix that scales makes each query place the mesh anew in world coordinates
		Eigen::Matrix4d scaled = Eigen::Vector4d(1.5, 1, 1, 1).asDiagonal() * pose(0.3, {0, 0, 1}, {3.2, 0, 0});
		// Because the diagonal multiplies on the left, it scales the world x row: the translation
		// 3.2 becomes 4.8, and the rotated cube is stretched along world x.
		object->stretched.setMatrixToWorld(scaled);
		object->detection.addMeshToGroup(object->first, 0);
		object->detection.addMeshToGroup(object->stretched, 1);
		object->detection.addMeshToGroup(object->small, 1);
		return object;
	}

	static Numbers run(Object& object, int)
	{
		// Every query is made on a const reference, though still under the use lock.
		const MeshGroupCollisionDetection& detection = object.detection;
		const std::lock_guard<std::mutex> inUse(detection.useMutex());
		// Three collision answers (0 or 1) with margins 0, 3 and 2.9, then distances in both group
		// orders.
		return {double(detection.doMeshGroupsCollide(0, 1, 0.f)), double(detection.doMeshGroupsCollide(0, 1, 3.f)),
				double(detection.doMeshesCollide(0, 1, 2.9f)), detection.meshMinDistance(0, 1),
				detection.meshMinDistance(1, 0), detection.meshDistance(0, 1)};
	}
};

struct PoseGraph
{
	using Object = LeastSquaresPoseGraphSolution;

	static std::unique_ptr<Object> make()
	{
		auto graph = std::make_unique<Object>();
		// Twelve true poses on a helix of radius 4, turning 0.5 rad and rising 0.1 each step. For
		// example, i = 2 lies at (4 cos 1, 4 sin 1, 0.2).
		std::vector<Eigen::Matrix4d> truth;
		for (int i = 0; i < 12; ++i)
			truth.push_back(pose(0.5 * i, {0, 0, 1}, {4 * std::cos(0.5 * i), 4 * std::sin(0.5 * i), 0.1 * i}));
		for (int i = 0; i < 12; ++i)
			graph->addPose(i, truth[i] * pose(0.03 * (i % 5), {1, 0, 0}, {0.1 * (i % 3), -0.05 * (i % 4), 0.02 * i}), i == 0);
		for (int i = 0; i < 12; ++i)
			graph->addConstraint(i, (i + 1) % 12, truth[i].inverse() * truth[(i + 1) % 12],
								 Eigen::Matrix<double, 6, 6>::Identity());
		return graph;
	}

	static Numbers run(Object& graph, int)
	{
		const std::lock_guard<std::mutex> inUse(graph.useMutex());
		Numbers result{static_cast<double>(graph.compute())};
		for (const auto& [id, p] : graph.poses())
			result.insert(result.end(), p.data(), p.data() + 16);
		return result;
	}
};

struct MarkerFile
{
	using Object = MarkerConfiguration;

	static std::unique_ptr<Object> make()
	{
		auto configuration = std::make_unique<Object>();
		MarkerConfiguration::CharucoBoardInfo board;
		board.gridSize = {7, 5};
		board.markerSize = 22.0;
		configuration->setCharucoBoardParameters(board);
		configuration->setMarkerType(MarkerConfiguration::CharucoBoard);
		return configuration;
	}

	// run only reads the configuration through configuration() and takes no use lock. The tree,
	// the file and the read-back object it writes are all its own.
	static Numbers run(const Object& configuration, int i)
	{
		const std::string path = pathFor("board", i, ".xml");
		Properties tree;
		configuration.configuration(&tree);
		// A failed save or load returns an empty result, which can never equal the reference.
		if (!PropertiesIO::saveToXML(tree, Filesystem::Path(path), PropertiesIO::Format(1), "test"))
			return {};
		const std::unique_ptr<Properties> loaded = PropertiesIO::loadFromXML(Filesystem::Path(path));
		// The file is removed as soon as it is loaded, whether or not the load produced a tree.
		std::remove(path.c_str());
		if (!loaded)
			return {};
		MarkerConfiguration read;
		read.configure(loaded.get());
		const auto& board = read.charucoBoardParameters();
		// make never sets cellSize, so the round trip also carries its default.
		return {double(read.markerType()), double(board.gridSize.x()), double(board.gridSize.y()), board.cellSize,
				board.markerSize};
	}
};

struct PointCloudFile
{
	using Object = PointCloud;

	// 40 by 40 gives 1600 points. Each run saves them to its own PLY file and loads them back.
	static std::unique_ptr<Object> make() { return std::make_unique<PointCloud>(planeCloud(40, {0.5, 0.25, 2.0})); }

	static Numbers run(const Object& cloud, int i)
	{
		const std::string path = pathFor("cloud", i, ".ply");
		DataIO::save(cloud, path);
		const std::unique_ptr<Data> loaded = DataIO::load(path);
		std::remove(path.c_str());
		Numbers result;
		// A load that gives no PointCloud leaves the result empty.
		if (const auto* read = dynamic_cast<const PointCloud*>(loaded.get()))
			for (size_t k = 0; k < read->points().size(); ++k)
				result.insert(result.end(), {read->points()[k].x(), read->points()[k].y(), read->points()[k].z(),
											 read->normals()[k].z()});
		return result;
	}
};

template <typename Case>
class Concurrency : public ::testing::Test
{
};

using Cases = ::testing::Types<Detection, Overlap, Collision, PoseGraph, MarkerFile, PointCloudFile>;

// Names each typed instantiation by its case instead of an index. Any type not listed falls
// through to "PointCloudFile".
class CaseNames
{
public:
	template <typename Case>
	static std::string GetName(int)
	{
		if (std::is_same_v<Case, Detection>) return "Detection";
		if (std::is_same_v<Case, Overlap>) return "Overlap";
		if (std::is_same_v<Case, Collision>) return "Collision";
		if (std::is_same_v<Case, PoseGraph>) return "PoseGraph";
		if (std::is_same_v<Case, MarkerFile>) return "MarkerFile";
		return "PointCloudFile";
	}
};

TYPED_TEST_SUITE(Concurrency, Cases, CaseNames);

}    // namespace

TYPED_TEST(Concurrency, ObjectsOfTheirOwnGiveTheSingleThreadedResult)
{
	auto single = TypeParam::make();
	const Numbers reference = TypeParam::run(*single, kThreads);
	// More than one number means the reference got past its early returns, not just a status or an
	// empty list.
	ASSERT_GT(reference.size(), 1u);

	std::vector<std::unique_ptr<typename TypeParam::Object>> objects;
	for (int i = 0; i < kThreads; ++i)
		objects.push_back(TypeParam::make());
	// Each thread i runs its own object, objects[i], and must match the reference exactly.
	for (const Numbers& result : inThreads([&objects](int i) { return TypeParam::run(*objects[i], i); }))
		EXPECT_EQ(result, reference);
}

TYPED_TEST(Concurrency, ASharedObjectGivesTheSingleThreadedResult)
{
	auto shared = TypeParam::make();
	// The reference comes from a fresh object, so the shared object is first used by the threads.
	const Numbers reference = TypeParam::run(*TypeParam::make(), kThreads);
	ASSERT_GT(reference.size(), 1u);

	// All eight run the same object one after another under its lock. Equal results show that a
	// run does not depend on the runs before it.
	for (const Numbers& result : inThreads([&shared](int i) { return TypeParam::run(*shared, i); }))
		EXPECT_EQ(result, reference);
}
