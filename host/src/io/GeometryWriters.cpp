// Point cloud and mesh files written by our own code: every byte goes through
// a FileOutput, which reports every failed write, so a full disk or a file
// size limit fails the save instead of leaving a truncated file behind.
// Points and normals are written in world coordinates (WorldPlacement.h).
// The layouts are those the readers (and other tools) expect: binary ply with
// double coordinates and byte colours, binary pcd with float fields and the
// colour packed into one, text obj with shortest round-trip numbers.

#include "IOCommon.h"

#include <kestrava/core/SafeSave.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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

void writePcd(const GeometryView& g, Filesystem::FileOutput& out)
{
	std::string fields = "x y z";
	size_t count = 3;
	if (g.normals)
	{
		fields += " normal_x normal_y normal_z";
		count += 3;
	}
	if (g.colors)
	{
		fields += " rgb";
		++count;
	}
	const auto repeat = [count](const char* word) {
		std::string s;
		for (size_t i = 0; i < count; ++i)
			s += (i ? " " : "") + std::string(word);
		return s;
	};
	out.write(fmt::format("# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS {}\nSIZE {}\nTYPE {}\n"
						  "COUNT {}\nWIDTH {}\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS {}\nDATA binary\n",
						  fields, repeat("4"), repeat("F"), repeat("1"), g.points.size(), g.points.size()));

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
		{
			// the colour packed as 0x00RRGGBB into the four bytes of the field
			const Eigen::Vector3d& c = (*g.colors)[i];
			append(record, static_cast<uint32_t>(colorByte(c[0])) << 16 | static_cast<uint32_t>(colorByte(c[1])) << 8 |
							   static_cast<uint32_t>(colorByte(c[2])));
		}
		out.write(record);
	}
}

void writeObj(const GeometryView& g, Filesystem::FileOutput& out)
{
	fmt::memory_buffer text;
	const auto flushIfFull = [&] {
		if (text.size() >= kTextChunk)
		{
			out.write(text.data(), text.size());
			text.clear();
		}
	};
	fmt::format_to(std::back_inserter(text), "# number of vertices: {}\n# number of triangles: {}\n", g.points.size(),
				   g.triangles ? g.triangles->size() : 0);
	for (size_t i = 0; i < g.points.size(); ++i)
	{
		const Eigen::Vector3d p = g.point(i);
		fmt::format_to(std::back_inserter(text), "v {} {} {}", p[0], p[1], p[2]);
		if (g.colors)
		{
			const Eigen::Vector3d& c = (*g.colors)[i];
			fmt::format_to(std::back_inserter(text), " {} {} {}", c[0], c[1], c[2]);
		}
		text.push_back('\n');
		flushIfFull();
	}
	if (g.normals)
		for (size_t i = 0; i < g.normals->size(); ++i)
		{
			const Eigen::Vector3d n = g.normal(i);
			fmt::format_to(std::back_inserter(text), "vn {} {} {}\n", n[0], n[1], n[2]);
			flushIfFull();
		}
	if (g.triangles)
		for (size_t i = 0; i < g.triangles->size(); ++i)
		{
			const Eigen::Vector3i t = g.triangle(i);
			// obj numbers vertices from 1; a vertex's normal has its number
			if (g.normals)
				fmt::format_to(std::back_inserter(text), "f {0}//{0} {1}//{1} {2}//{2}\n", t[0] + 1, t[1] + 1, t[2] + 1);
			else
				fmt::format_to(std::back_inserter(text), "f {} {} {}\n", t[0] + 1, t[1] + 1, t[2] + 1);
			flushIfFull();
		}
	out.write(text.data(), text.size());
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
