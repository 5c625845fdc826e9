// Opening the library the geometry algorithms take their Open3D operations
// from: found beside the algorithm library, and a clear reason, never a
// crash, when it cannot be used.

#include "backends/Open3DBackend.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Kestrava;

TEST(BackendLoading, TheLibraryBesideTheAlgorithmsIsTheBackendInUse)
{
	std::string error;
	const Open3DBackend* backend = loadOpen3DBackend("libkestrava_open3d.so", error);
	ASSERT_NE(backend, nullptr) << error;
	EXPECT_EQ(backend, &open3DBackend());

	// a working index: the nearest of three points
	const std::vector<Eigen::Vector3d> points{{0, 0, 0}, {1, 0, 0}, {5, 0, 0}};
	std::vector<int> indices;
	std::vector<double> squaredDistances;
	ASSERT_EQ(backend->pointIndex(points)->searchKnn({4, 0, 0}, 1, indices, squaredDistances), 1);
	EXPECT_EQ(indices[0], 2);
	EXPECT_DOUBLE_EQ(squaredDistances[0], 1.0);
}

struct UnusableLibrary
{
	const char* path;
	/// What the reason must name besides the library.
	const char* reason;
};

class BackendLoadingFailure : public testing::TestWithParam<UnusableLibrary>
{
};

TEST_P(BackendLoadingFailure, GivesNoBackendAndTheReason)
{
	std::string error;
	EXPECT_EQ(loadOpen3DBackend(GetParam().path, error), nullptr);
	EXPECT_NE(error.find(std::string("Cannot load ") + GetParam().path), std::string::npos) << error;
	EXPECT_NE(error.find(GetParam().reason), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Libraries, BackendLoadingFailure,
						 testing::Values(UnusableLibrary{"libkestrava_missing.so", "No such file"},
										 UnusableLibrary{"/nonexistent/libkestrava_open3d.so", "No such file"},
										 // a library without the entry point
										 UnusableLibrary{"libkestrava_framework.so", "kestravaOpen3DBackend"}));

}    // namespace
