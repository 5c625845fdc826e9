// Point cloud and mesh files written by our own code: every byte goes through
// a FileOutput, which reports every failed write, so a full disk or a file
// size limit fails the save instead of leaving a truncated file behind.
// Points and normals are written in world coordinates (WorldPlacement.h).
// The layouts are those the readers (and other tools) expect: binary ply with
// double coordinates and byte colours, pcd with the colour packed into one
// field (binary floats, or text doubles where floats would move the points),
// text obj with shortest round-trip numbers.

#include "IOCommon.h"

#include <kestrava/core/SafeSave.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

namespace Kestrava {
namespace DataIO {
namespace Detail {

namespace {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
/// Text is formatted in pieces of about this size before it is written.
constexpr size_t kTextChunk = 1 << 16;

uint8_t colorByte(double value)
{
	// NaN counts as 0, like any value below the range
	return static_cast<uint8_t>(std::lround(std::clamp(std::isnan(value) ? 0.0 : value, 0.0, 1.0) * 255.0));
}

/// Appends the bytes of a value as they are in memory.
template <typename T>
void append(std::string& record, T value)
{
	char bytes[sizeof(T)];
	std::memcpy(bytes, &value, sizeof(T));
	record.append(bytes, sizeof(T));
}

void writePly(const GeometryView& g, Filesystem::FileOutput& out)
{
	std::string header = fmt::format("ply\nformat {} 1.0\nelement vertex {}\n",
									 kLittleEndian ? "binary_little_endian" : "binary_big_endian", g.points.size());
	header += "property double x\nproperty double y\nproperty double z\n";
	if (g.normals)
		header += "property double nx\nproperty double ny\nproperty double nz\n";
	if (g.colors)
		header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
	if (g.triangles)
		header += fmt::format("element face {}\nproperty list uchar int vertex_indices\n", g.triangles->size());
	header += "end_header\n";
	out.write(header);

	std::string record;
	for (size_t i = 0; i < g.points.size(); ++i)
	{
		record.clear();
		const Eigen::Vector3d point = g.point(i);
		for (int k = 0; k < 3; ++k)
			append(record, point[k]);
		if (g.normals)
		{
			const Eigen::Vector3d normal = g.normal(i);
			for (int k = 0; k < 3; ++k)
				append(record, normal[k]);
		}
		if (g.colors)
			for (int k = 0; k < 3; ++k)
				append(record, colorByte((*g.colors)[i][k]));
		out.write(record);
	}
	if (g.triangles)
		for (size_t i = 0; i < g.triangles->size(); ++i)
		{
			const Eigen::Vector3i t = g.triangle(i);
			record.clear();
			append(record, uint8_t{3});
			for (int k = 0; k < 3; ++k)
				append(record, static_cast<int32_t>(t[k]));
			out.write(record);
		}
}

/// The distance from `value` to the next float: what a float field costs the
/// coordinates of that size.
double floatStep(double value)
{
	const float rounded = static_cast<float>(std::abs(value));
	return static_cast<double>(std::nextafter(rounded, std::numeric_limits<float>::infinity())) - rounded;
}

/// Whether float fields hold the points in world coordinates as closely as
/// they would hold the points where they are: a float moves a point by up to
/// half a step at its size, and the matrix carries that of the local points
/// into the world scaled by its row sums. A cloud placed far from the origin
/// (a map grid's offset) would be moved by the step at the offset instead,
/// which can exceed the cloud's own size.
bool floatsKeepWorldPoints(const GeometryView& g)
{
	double largestLocal = 0.0;
	for (const Eigen::Vector3d& p : g.points)
		for (int k = 0; k < 3; ++k)
			if (std::isfinite(p[k]))
				largestLocal = std::max(largestLocal, std::abs(p[k]));
	const double allowed = floatStep(largestLocal) * g.placement.largestRowSum();
	for (size_t i = 0; i < g.points.size(); ++i)
	{
		const Eigen::Vector3d point = g.point(i);
		for (int k = 0; k < 3; ++k)
			if (std::isfinite(point[k]) && !(std::abs(static_cast<float>(point[k]) - point[k]) <= allowed))
				return false;
	}
	return true;
}

uint32_t packedColor(const Eigen::Vector3d& c)
{
	// 0x00RRGGBB in the four bytes of the field
	return static_cast<uint32_t>(colorByte(c[0])) << 16 | static_cast<uint32_t>(colorByte(c[1])) << 8 |
		   static_cast<uint32_t>(colorByte(c[2]));
}

/// Text formatted in pieces of about kTextChunk bytes before it is written.
class TextOutput
{
public:
	explicit TextOutput(Filesystem::FileOutput& out) : out_(out) {}

	template <typename... Args>
	void add(fmt::format_string<Args...> format, Args&&... args)
	{
		fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
		if (text_.size() >= kTextChunk)
			flush();
	}

	void flush()
	{
		out_.write(text_.data(), text_.size());
		text_.clear();
	}

private:
	Filesystem::FileOutput& out_;
	fmt::memory_buffer text_;
};

void writePcdBinary(const GeometryView& g, Filesystem::FileOutput& out)
{
	std::string record;
	for (size_t i = 0; i < g.points.size(); ++i)
	{
		record.clear();
		const Eigen::Vector3d point = g.point(i);
		for (int k = 0; k < 3; ++k)
			append(record, static_cast<float>(point[k]));
		if (g.normals)
		{
			const Eigen::Vector3d normal = g.normal(i);
			for (int k = 0; k < 3; ++k)
				append(record, static_cast<float>(normal[k]));
		}
		if (g.colors)
			append(record, packedColor((*g.colors)[i]));
		out.write(record);
	}
}

void writePcdText(const GeometryView& g, Filesystem::FileOutput& out)
{
	TextOutput text(out);
	for (size_t i = 0; i < g.points.size(); ++i)
	{
		const Eigen::Vector3d p = g.point(i);
		text.add("{} {} {}", p[0], p[1], p[2]);
		if (g.normals)
		{
			const Eigen::Vector3d n = g.normal(i);
			text.add(" {} {} {}", n[0], n[1], n[2]);
		}
		if (g.colors)
			text.add(" {}", packedColor((*g.colors)[i]));
		text.add("\n");
	}
	text.flush();
}

/// The pcd fields: names, each one's size, type and count.
struct PcdFields
{
	std::string names = "x y z";
	std::string sizes;
	std::string types;
	std::string counts;

	void add(const char* size, const char* type, int count)
	{
		for (int i = 0; i < count; ++i)
		{
			const char* space = sizes.empty() ? "" : " ";
			sizes += space + std::string(size);
			types += space + std::string(type);
			counts += space + std::string("1");
		}
	}
};

/// Binary with float fields where they keep the points; otherwise text with
/// double fields written in shortest round-trip decimals. Readers (ours and
/// Open3D's among them) read double fields from text exactly, but some take
/// binary double fields for zeros, so doubles go in text.
void writePcd(const GeometryView& g, Filesystem::FileOutput& out)
{
	const bool doubles = !floatsKeepWorldPoints(g);
	const char* const size = doubles ? "8" : "4";
	PcdFields fields;
	fields.add(size, "F", 3);
	if (g.normals)
	{
		fields.names += " normal_x normal_y normal_z";
		fields.add(size, "F", 3);
	}
	if (g.colors)
	{
		fields.names += " rgb";
		fields.add("4", doubles ? "U" : "F", 1);
	}
	out.write(fmt::format("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS {}\nSIZE {}\nTYPE {}\n"
						  "COUNT {}\nWIDTH {}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {}\nDATA {}\n",
						  fields.names, fields.sizes, fields.types, fields.counts, g.points.size(), g.points.size(),
						  doubles ? "ascii" : "binary"));
	if (doubles)
		writePcdText(g, out);
	else
		writePcdBinary(g, out);
}

void writeObj(const GeometryView& g, Filesystem::FileOutput& out)
{
	TextOutput text(out);
	text.add("# number of vertices: {}\n# number of triangles: {}\n", g.points.size(),
			 g.triangles ? g.triangles->size() : 0);
	for (size_t i = 0; i < g.points.size(); ++i)
	{
		const Eigen::Vector3d p = g.point(i);
		text.add("v {} {} {}", p[0], p[1], p[2]);
		if (g.colors)
		{
			const Eigen::Vector3d& c = (*g.colors)[i];
			text.add(" {} {} {}", c[0], c[1], c[2]);
		}
		text.add("\n");
	}
	if (g.normals)
		for (size_t i = 0; i < g.normals->size(); ++i)
		{
			const Eigen::Vector3d n = g.normal(i);
			text.add("vn {} {} {}\n", n[0], n[1], n[2]);
		}
	if (g.triangles)
		for (size_t i = 0; i < g.triangles->size(); ++i)
		{
			const Eigen::Vector3i t = g.triangle(i);
			// obj numbers vertices from 1; a vertex's normal has its number
			if (g.normals)
				text.add("f {0}//{0} {1}//{1} {2}//{2}\n", t[0] + 1, t[1] + 1, t[2] + 1);
			else
				text.add("f {} {} {}\n", t[0] + 1, t[1] + 1, t[2] + 1);
		}
	text.flush();
}

}    // namespace

void writeGeometry(const GeometryView& geometry, const std::string& path)
{
	const std::string ext = suffix(path);
	writeAtomically(path, [&geometry, &ext](const std::string& temporary) {
		Filesystem::FileOutput out(temporary);
		if (ext == "ply")
			writePly(geometry, out);
		else if (ext == "pcd")
			writePcd(geometry, out);
		else
			writeObj(geometry, out);
		out.close();
		return true;
	});
}

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
