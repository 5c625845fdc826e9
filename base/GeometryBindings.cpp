// PointCloud, Mesh and TrackingSequence: built from NumPy arrays, read back
// as new arrays (the host vectors may be reallocated by later work, so views
// into them would not be safe to keep).

#include "BaseBindings.h"
#include "NumpyConvert.h"

#include <kestrava/bindings/InterpreterLock.h>

#include <kestrava/bindings/EigenArguments.h>
#include <pybind11/stl.h>

#include <optional>
#include <sstream>

namespace Kestrava {
namespace BasePython {

using VisionPython::changing;
using VisionPython::reading;

namespace {

std::vector<Eigen::Vector3d> optionalVectors(const std::optional<py::array>& array, const char* what)
{
	return array ? vectorsFromArray(*array, what) : std::vector<Eigen::Vector3d>{};
}

/// Colours as the data model holds them, in [0, 1]. uint8 colours are taken
/// as 0..255, as images hold them, and divided by 255; colours of any other
/// type must already lie in [0, 1], since 0..255 values (or NaN) would be
/// clamped to white (or black) when saved.
std::vector<Eigen::Vector3d> colorsFromArray(const std::optional<py::array>& array, const char* what)
{
	std::vector<Eigen::Vector3d> colors = optionalVectors(array, what);
	if (array && array->dtype().kind() == 'u' && array->dtype().itemsize() == 1)
	{
		for (Eigen::Vector3d& colour : colors)
			colour /= 255.0;
		return colors;
	}
	// The test is written as "not inside [0, 1]" so that NaN, for which both comparisons are
	// false, is refused too. An int64 array holding 255 raises a ValueError naming 255 and its
	// row. An absent array gives an empty vector, so the loop does not run.
	for (size_t i = 0; i < colors.size(); ++i)
		for (int k = 0; k < 3; ++k)
			if (!(colors[i][k] >= 0.0 && colors[i][k] <= 1.0))
				throw py::value_error(std::string(what) +
									  ": colours must lie in [0, 1] unless they are uint8, which are taken as 0..255; got " +
									  py::str(py::float_(colors[i][k])).cast<std::string>() + " in row " + std::to_string(i));
	return colors;
}

// `present` comes from the caller's own test (hasNormals, hasColors, or one entry per vertex). An
// absent attribute reads back as None rather than as a (0, 3) array.
py::object arrayOrNone(const std::vector<Eigen::Vector3d>& vectors, bool present)
{
	if (!present)
		return py::none();
	return arrayFromVectors(vectors);
}

// The layout appears only for dense clouds. For example, a dense 640x480 cloud with colours reads
// "kestrava.PointCloud(size: 307200, dense: 640x480, colors)".
std::string pointCloudText(const PointCloud& cloud)
{
	std::ostringstream out;
	out << "kestrava.PointCloud(size: " << cloud.size();
	if (cloud.isDense())
		out << ", dense: " << cloud.width() << "x" << cloud.height();
	if (cloud.hasNormals())
		out << ", normals";
	if (cloud.hasColors())
		out << ", colors";
	out << ")";
	return out.str();
}

std::string meshText(const Mesh& mesh)
{
	std::ostringstream out;
	out << "kestrava.Mesh(vertices: " << mesh.numberOfVertices() << ", triangles: " << mesh.numberOfTriangles() << ")";
	return out.str();
}

// Python-style indexing with n samples. For n = 5, index -1 becomes 4 and -6 becomes -1, which
// fails the range check. The message reports the index as the caller gave it, not the shifted one.
int normalisedIndex(long long index, long long n, const char* what)
{
	const long long i = index < 0 ? index + n : index;
	if (i < 0 || i >= n)
		throw py::index_error(std::string(what) + " index " + std::to_string(index) + " out of range for " +
							  std::to_string(n) + " samples");
	return static_cast<int>(i);
}

// All three shape checks run before the sequence is created, so 10 timestamps with 9 poses raise a
// ValueError and no sequence is built. Unaligned inputs are copied by alignedArray, then read as
// doubles through unchecked accessors. Those accessors do no bounds checks, so the shapes tested
// here are what keep p(i, r, col) and t(i) inside the arrays.
std::shared_ptr<TrackingSequence> sequenceFromArrays(const RealArray& timestampArgument, const RealArray& poseArgument,
													 const std::string& name)
{
	const auto& timestamps = timestampArgument.values;
	const auto& poses = poseArgument.values;
	if (timestamps.ndim() != 1)
		throw py::value_error("TrackingSequence timestamps must be an array of shape (n,), got shape " + shapeText(timestamps));
	if (poses.ndim() != 3 || poses.shape(1) != 4 || poses.shape(2) != 4)
		throw py::value_error("TrackingSequence poses must be an array of shape (n, 4, 4), got shape " + shapeText(poses));
	if (poses.shape(0) != timestamps.shape(0))
		throw py::value_error("TrackingSequence needs one pose per timestamp (" + std::to_string(timestamps.shape(0)) +
							  " timestamps, " + std::to_string(poses.shape(0)) + " poses)");
	auto sequence = std::make_shared<TrackingSequence>(name);
	const py::array_t<double> alignedTimestamps(alignedArray(timestamps));
	const py::array_t<double> alignedPoses(alignedArray(poses));
	auto t = alignedTimestamps.unchecked<1>();
	auto p = alignedPoses.unchecked<3>();
	// Samples are added in array order. Each pose is copied entry by entry, array[i][r][col] into
	// pose(r, col), so rows stay rows whatever storage order either side uses.
	for (py::ssize_t i = 0; i < t.shape(0); ++i)
	{
		Eigen::Matrix4d pose;
		for (int r = 0; r < 4; ++r)
			for (int col = 0; col < 4; ++col)
				pose(r, col) = p(i, r, col);
		sequence->add(t(i), pose);
	}
	return sequence;
}

}    // namespace

void bindGeometry(BaseClasses& c)
{
	c.pointCloud
		.def(py::init([](const py::array& points, const std::optional<py::array>& normals, const std::optional<py::array>& colors,
						 int width, int height, const std::string& name) {
				 // The colours are checked by colorsFromArray while the arguments are evaluated. A
				 // bad colour therefore raises before the PointCloud constructor is called.
				 return std::make_shared<PointCloud>(vectorsFromArray(points, "points"), optionalVectors(normals, "normals"),
													 colorsFromArray(colors, "colors"), width, height, name);
			 }),
			 py::arg("points"), py::arg("normals") = py::none(), py::arg("colors") = py::none(), py::arg("width") = 0,
			 py::arg("height") = 0, py::arg("name") = "",
			 "Copies points, normals and colours (arrays of shape (n, 3); colours in [0, 1], or uint8 taken as 0..255; "
			 "ValueError for other colours outside [0, 1] or NaN). A width and height whose "
			 "product is n make the cloud dense (laid out as an image, row by row).")
		.def("__len__", reading(&PointCloud::size))
		.def_property_readonly("size", reading(&PointCloud::size), "Number of points.")
		.def_property_readonly(
			"points", reading([](const PointCloud& p) { return arrayFromVectors(p.points()); }), "The points, a new (n, 3) array.")
		.def_property_readonly(
			"normals", reading([](const PointCloud& p) { return arrayOrNone(p.normals(), p.hasNormals()); }),
			"The normals, a new (n, 3) array, or None.")
		.def_property_readonly(
			"colors", reading([](const PointCloud& p) { return arrayOrNone(p.colors(), p.hasColors()); }),
			"The colours in [0, 1], a new (n, 3) array, or None.")
		.def_property_readonly("width", reading(&PointCloud::width), "Width of the image layout of a dense cloud, else 0.")
		.def_property_readonly("height", reading(&PointCloud::height), "Height of the image layout of a dense cloud, else 0.")
		.def_property_readonly("is_dense", reading(&PointCloud::isDense), "Whether the points are laid out as an image.")
		.def_property(
			"matrix", reading(&PointCloud::matrixToWorld), changing(&PointCloud::setMatrixToWorld),
			"Transform from the cloud's coordinates to world coordinates (the same as matrix_to_world()).")
		.def("__repr__", reading([](const PointCloud& p) { return pointCloudText(p); }));

	c.mesh
		.def(py::init([](const py::array& vertices, const py::array& triangles, const std::optional<py::array>& normals,
						 const std::optional<py::array>& colors, const std::string& name) {
				 // Normals and colours are assigned after construction and only then compared with
				 // the vertex count. For example, 8 vertices with 7 normals raise a ValueError.
				 // Absent normals or colours arrive as empty vectors and pass both checks.
				 auto mesh = std::make_shared<Mesh>(vectorsFromArray(vertices, "vertices"),
													indicesFromArray(triangles, "triangles"), name);
				 mesh->vertexNormals() = optionalVectors(normals, "vertex_normals");
				 mesh->vertexColors() = colorsFromArray(colors, "vertex_colors");
				 const size_t n = mesh->vertices().size();
				 if (!mesh->vertexNormals().empty() && mesh->vertexNormals().size() != n)
					 throw py::value_error("A mesh needs one normal per vertex");
				 if (!mesh->vertexColors().empty() && mesh->vertexColors().size() != n)
					 throw py::value_error("A mesh needs one colour per vertex");
				 return mesh;
			 }),
			 py::arg("vertices"), py::arg("triangles"), py::arg("vertex_normals") = py::none(),
			 py::arg("vertex_colors") = py::none(), py::arg("name") = "",
			 "Copies vertices (n, 3), triangles (m, 3) of vertex indices and optional vertex normals and colours (n, 3; "
			 "colours in [0, 1], ValueError for float colours outside it or NaN).")
		.def_property_readonly(
			"vertices", reading([](const Mesh& m) { return arrayFromVectors(m.vertices()); }), "The vertices, a new (n, 3) array.")
		.def_property_readonly(
			"triangles", reading([](const Mesh& m) { return arrayFromIndices(m.triangles()); }),
			"The triangles, a new (m, 3) int32 array of vertex indices.")
		.def_property_readonly(
			"vertex_normals",
			reading([](const Mesh& m) {
				// Normals count only when there is exactly one per vertex. A mesh without vertices
				// reports None here, as does the vertex_colors getter below.
				return arrayOrNone(m.vertexNormals(), !m.vertices().empty() && m.vertexNormals().size() == m.vertices().size());
			}),
			"The vertex normals, a new (n, 3) array, or None.")
		.def_property_readonly(
			"vertex_colors",
			reading([](const Mesh& m) {
				return arrayOrNone(m.vertexColors(), !m.vertices().empty() && m.vertexColors().size() == m.vertices().size());
			}),
			"The vertex colours in [0, 1], a new (n, 3) array, or None.")
		.def_property_readonly("number_of_vertices", reading(&Mesh::numberOfVertices), "Number of vertices.")
		.def_property_readonly("number_of_triangles", reading(&Mesh::numberOfTriangles), "Number of triangles.")
		.def("__repr__", reading([](const Mesh& m) { return meshText(m); }));

	c.trackingSequence
		.def(py::init([](const std::string& name) { return std::make_shared<TrackingSequence>(name); }),
			 py::arg("name") = "", "An empty sequence.")
		.def(py::init(&sequenceFromArrays), py::arg("timestamps"), py::arg("poses"), py::arg("name") = "",
			 "A sequence of the timestamps (n,) and the poses (n, 4, 4).")
		.def("add", changing(&TrackingSequence::add), py::arg("timestamp"), py::arg("pose"), "Appends a pose (4x4) taken at `timestamp`.")
		.def("__len__", reading(&TrackingSequence::size))
		.def_property_readonly("size", reading(&TrackingSequence::size), "Number of samples.")
		.def(
			"__getitem__",
			reading([](const TrackingSequence& s, long long index) {
				// A negative index is resolved against the current size before sample() is called.
				// s[-1] is the last sample, and an index outside [-n, n) raises IndexError instead
				// of reaching sample().
				const TrackingSequence::Sample& sample = s.sample(normalisedIndex(index, s.size(), "TrackingSequence"));
				// A standalone Eigen::Matrix4d is built from the stored pose, so the tuple is made
				// from a value, not from the sample inside the sequence.
				return py::make_tuple(sample.timestamp, Eigen::Matrix4d(sample.pose));
			}),
			"The sample at `index` (negative counts from the end) as (timestamp, pose).")
		.def_property_readonly(
			"timestamps",
			reading([](const TrackingSequence& s) {
				// A fresh float64 array of one entry per sample. mutable_at checks its index
				// against the shape. An empty sequence gives a (0,) array.
				py::array_t<double> out(static_cast<py::ssize_t>(s.size()));
				for (int i = 0; i < s.size(); ++i)
					out.mutable_at(i) = s.sample(i).timestamp;
				return out;
			}),
			"The timestamps, a new (n,) array.")
		.def_property_readonly(
			"poses",
			reading([](const TrackingSequence& s) {
				// The poses are written in the same row-major (n, 4, 4) layout that
				// sequenceFromArrays reads. The `timestamps` and `poses` arrays can therefore be
				// passed straight back to the array constructor.
				py::array_t<double> out({static_cast<py::ssize_t>(s.size()), py::ssize_t(4), py::ssize_t(4)});
				auto o = out.mutable_unchecked<3>();
				for (int i = 0; i < s.size(); ++i)
					for (int r = 0; r < 4; ++r)
						for (int col = 0; col < 4; ++col)
							o(i, r, col) = s.sample(i).pose(r, col);
				return out;
			}),
			"The poses, a new (n, 4, 4) array.");
}

}    // namespace BasePython
}    // namespace Kestrava
