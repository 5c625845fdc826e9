// The reference for bench_pose_graph.py: Open3D's own pose-graph global
// optimisation (Levenberg-Marquardt) on a graph written by the benchmark.
//
//   open3d_pose_graph_pass GRAPH OUTPUT REPEATS MAX_ITERATIONS RELATIVE_TOLERANCE
//
// GRAPH is text: "N E", then N lines "id fixed p00 p01 ... p33" (pose,
// row-major), then E lines "from to z00 ... z33 i00 ... i55" (measured
// X_from^-1 * X_to, row-major, and its information over (tx, ty, tz, qx, qy,
// qz) with q the vector part of the unit quaternion).
// Open3D weighs the error (rx, ry, rz, tx, ty, tz) with small rotation angles,
// so the information is reordered and its rotation part scaled (q ~ r / 2).
// Each repeat optimises a fresh copy from the given poses; node 0 is the
// reference. Prints "<best seconds>" and writes the last result's poses to
// OUTPUT as N lines of 16 numbers.

#include <open3d/pipelines/registration/GlobalOptimization.h>
#include <open3d/pipelines/registration/PoseGraph.h>
#include <open3d/utility/Logging.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>

namespace reg = open3d::pipelines::registration;

namespace {

Eigen::Matrix4d readMatrix4(std::istream& in)
{
	Eigen::Matrix4d m;
	for (int r = 0; r < 4; ++r)
		for (int c = 0; c < 4; ++c)
			in >> m(r, c);
	return m;
}

/// (tx, ty, tz, qx, qy, qz) information -> (rx, ry, rz, tx, ty, tz) with q = r / 2.
Eigen::Matrix6d toOpen3DInformation(const Eigen::Matrix6d& info)
{
	Eigen::Matrix6d permute = Eigen::Matrix6d::Zero();
	// error_ours = J * error_open3d: t = t, q = r / 2
	permute.block<3, 3>(0, 3) = Eigen::Matrix3d::Identity();
	permute.block<3, 3>(3, 0) = 0.5 * Eigen::Matrix3d::Identity();
	return permute.transpose() * info * permute;
}

reg::PoseGraph readGraph(const std::string& path)
{
	std::ifstream in(path);
	if (!in)
		throw std::runtime_error("cannot open " + path);
	int nodes = 0, edges = 0;
	in >> nodes >> edges;
	reg::PoseGraph graph;
	for (int i = 0; i < nodes; ++i)
	{
		int id = 0, fixed = 0;
		in >> id >> fixed;
		if (id != i)
			throw std::runtime_error("node ids must be 0..N-1 in order");
		graph.nodes_.emplace_back(readMatrix4(in));
	}
	for (int k = 0; k < edges; ++k)
	{
		int from = 0, to = 0;
		in >> from >> to;
		const Eigen::Matrix4d z = readMatrix4(in);
		Eigen::Matrix6d info;
		for (int r = 0; r < 6; ++r)
			for (int c = 0; c < 6; ++c)
				in >> info(r, c);
		// Open3D's edge (source, target, T) asks for T = X_target^-1 * X_source
		graph.edges_.emplace_back(to, from, z, toOpen3DInformation(info), false, 1.0);
	}
	if (!in)
		throw std::runtime_error("malformed graph file " + path);
	return graph;
}

}    // namespace

int main(int argc, char** argv)
{
	if (argc != 6)
	{
		std::cerr << "usage: " << argv[0] << " GRAPH OUTPUT REPEATS MAX_ITERATIONS RELATIVE_TOLERANCE\n";
		return 2;
	}
	try
	{
		open3d::utility::SetVerbosityLevel(open3d::utility::VerbosityLevel::Error);
		const reg::PoseGraph input = readGraph(argv[1]);
		const int repeats = std::max(1, std::stoi(argv[3]));
		reg::GlobalOptimizationConvergenceCriteria criteria;
		criteria.max_iteration_ = std::stoi(argv[4]);
		criteria.min_relative_increment_ = std::stod(argv[5]);
		criteria.min_relative_residual_increment_ = std::stod(argv[5]);
		// no edge is uncertain, so nothing is pruned: plain least squares
		const reg::GlobalOptimizationOption option(0.075, 0.25, 1.0, 0);

		double best = std::numeric_limits<double>::infinity();
		reg::PoseGraph result;
		for (int r = 0; r < repeats; ++r)
		{
			result = input;
			const auto start = std::chrono::steady_clock::now();
			reg::GlobalOptimization(result, reg::GlobalOptimizationLevenbergMarquardt(), criteria, option);
			const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
			best = std::min(best, elapsed.count());
		}
		std::ofstream out(argv[2]);
		out.precision(17);
		for (const auto& node : result.nodes_)
		{
			for (int r = 0; r < 4; ++r)
				for (int c = 0; c < 4; ++c)
					out << node.pose_(r, c) << ' ';
			out << '\n';
		}
		std::printf("%.6f\n", best);
		return 0;
	}
	catch (const std::exception& e)
	{
		std::cerr << e.what() << '\n';
		return 1;
	}
}
