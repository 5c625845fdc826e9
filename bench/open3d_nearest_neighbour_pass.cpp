// The reference for bench_overlap_collision.py: one direct nearest-neighbour
// pass with Open3D's KD-tree, the core of a point-cloud overlap.
//
//   open3d_nearest_neighbour_pass SOURCE TARGET MAX_DISTANCE REPEATS
//
// SOURCE and TARGET hold n x 3 float64 values (row-major, raw). For each
// repeat the tree is built on TARGET and every SOURCE point looks up its
// nearest neighbour; a point counts as matched within MAX_DISTANCE. Prints
// one line: "<best seconds> <matched points>".

#include <open3d/geometry/KDTreeFlann.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

std::vector<Eigen::Vector3d> readPoints(const std::string& path)
{
	std::ifstream in(path, std::ios::binary | std::ios::ate);
	if (!in)
		throw std::runtime_error("cannot open " + path);
	const std::streamsize bytes = in.tellg();
	in.seekg(0);
	std::vector<double> raw(static_cast<size_t>(bytes) / sizeof(double));
	in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size() * sizeof(double)));
	std::vector<Eigen::Vector3d> points(raw.size() / 3);
	for (size_t k = 0; k < points.size(); ++k)
		points[k] = Eigen::Vector3d(raw[3 * k], raw[3 * k + 1], raw[3 * k + 2]);
	return points;
}

}    // namespace

int main(int argc, char** argv)
{
	if (argc != 5)
	{
		std::cerr << "usage: " << argv[0] << " SOURCE TARGET MAX_DISTANCE REPEATS\n";
		return 2;
	}
	try
	{
		const std::vector<Eigen::Vector3d> source = readPoints(argv[1]);
		const std::vector<Eigen::Vector3d> target = readPoints(argv[2]);
		const double maxDistance = std::stod(argv[3]);
		const int repeats = std::max(1, std::stoi(argv[4]));

		double best = 1e300;
		size_t matched = 0;
		for (int r = 0; r < repeats; ++r)
		{
			const auto start = std::chrono::steady_clock::now();
			Eigen::MatrixXd data(3, static_cast<Eigen::Index>(target.size()));
			for (size_t k = 0; k < target.size(); ++k)
				data.col(static_cast<Eigen::Index>(k)) = target[k];
			open3d::geometry::KDTreeFlann tree(data);    // refers to `data`, which outlives it
			std::vector<int> indices;
			std::vector<double> squaredDistances;
			matched = 0;
			for (const Eigen::Vector3d& p : source)
				if (tree.SearchKNN(p, 1, indices, squaredDistances) > 0 && squaredDistances[0] <= maxDistance * maxDistance)
					++matched;
			const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
			best = std::min(best, elapsed.count());
		}
		std::printf("%.9f %zu\n", best, matched);
	}
	catch (const std::exception& e)
	{
		std::cerr << e.what() << "\n";
		return 1;
	}
	return 0;
}
