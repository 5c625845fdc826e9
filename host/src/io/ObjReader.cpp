// Reading obj meshes at the precision of their decimals. Open3D's obj reader
// keeps vertex positions as floats, which moves a vertex by up to half a
// float step at its coordinates' size: 0.03 m at a map grid's northing of 4e6,
// where the text holds the decimals a double needs. This reader keeps them:
// vertices ("v x y z", colours after them as "v x y z r g b"), normals
// ("vn") and faces ("f", whose corners are "v", "v/t", "v//n" or "v/t/n",
// negative numbers counting back from the last vertex given), polygons cut
// into fans of triangles. Texture coordinates, groups and materials are
// passed over: a Mesh holds none of them.

#include "IOCommon.h"

#include <kestrava/data/Mesh.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string_view>

namespace Kestrava {
namespace DataIO {
namespace Detail {

namespace {

bool isBlank(char c)
{
	return c == ' ' || c == '\t' || c == '\r';
}

/// The words of a line, separated by blanks.
std::vector<std::string_view> wordsOf(std::string_view line)
{
	std::vector<std::string_view> words;
	size_t at = 0;
	while (true)
	{
		while (at < line.size() && isBlank(line[at]))
			++at;
		if (at == line.size())
			return words;
		const size_t start = at;
		while (at < line.size() && !isBlank(line[at]))
			++at;
		words.push_back(line.substr(start, at - start));
	}
}

template <typename T>
bool parse(std::string_view word, T& value)
{
	// from_chars takes no plus sign and no locale
	if (!word.empty() && word[0] == '+')
		word.remove_prefix(1);
	const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
	return result.ec == std::errc() && result.ptr == word.data() + word.size();
}

/// One corner of a face: its vertex and its normal (-1 for none), counted from 0.
struct Corner
{
	long long vertex = -1;
	long long normal = -1;
};

class ObjParser
{
public:
	explicit ObjParser(const std::string& path) : path_(path) {}

	void readLine(std::string_view line)
	{
		++lineNumber_;
		const std::vector<std::string_view> words = wordsOf(line);
		if (words.empty())
			return;
		if (words[0] == "v")
			readVertex(words);
		else if (words[0] == "vn")
			readNormal(words);
		else if (words[0] == "f")
			readFace(words);
	}

	std::unique_ptr<Mesh> mesh()
	{
		const long long count = static_cast<long long>(vertices_.size());
		for (const Eigen::Vector3i& t : triangles_)
			for (int k = 0; k < 3; ++k)
				if (t[k] >= count)
					fail("Cannot read '" + path_ + "': a face refers to vertex " + std::to_string(t[k] + 1) +
						 ", but the file has " + std::to_string(count) + " vertices");
		auto mesh = std::make_unique<Mesh>(std::move(vertices_), std::move(triangles_), stem(path_));
		if (colorCount_ == mesh->vertices().size())
			mesh->vertexColors() = std::move(colors_);
		if (everyVertexHasNormal(*mesh))
			mesh->vertexNormals() = std::move(vertexNormals_);
		return mesh;
	}

private:
	[[noreturn]] void refuse(const std::string& why) const
	{
		fail("Cannot read '" + path_ + "': line " + std::to_string(lineNumber_) + " " + why);
	}

	Eigen::Vector3d threeNumbers(const std::vector<std::string_view>& words, size_t from) const
	{
		Eigen::Vector3d values;
		for (int k = 0; k < 3; ++k)
			if (from + k >= words.size() || !parse(words[from + k], values[k]))
				refuse("needs three numbers after '" + std::string(words[0]) + "'");
		return values;
	}

	void readVertex(const std::vector<std::string_view>& words)
	{
		vertices_.push_back(threeNumbers(words, 1));
		// "v x y z w" carries a weight, "v x y z r g b" a colour
		Eigen::Vector3d color = Eigen::Vector3d::Zero();
		if (words.size() >= 7)
		{
			color = threeNumbers(words, 4);
			++colorCount_;
		}
		colors_.push_back(color);
	}

	void readNormal(const std::vector<std::string_view>& words) { normals_.push_back(threeNumbers(words, 1)); }

	/// A number of a face's corner, counted from 0: positive from the first
	/// element given, negative back from the last.
	long long index(std::string_view word, size_t given) const
	{
		long long number = 0;
		if (!parse(word, number) || number == 0)
			refuse("has a face corner '" + std::string(word) + "' that names no vertex");
		const long long resolved = number > 0 ? number - 1 : static_cast<long long>(given) + number;
		if (resolved < 0 || resolved >= std::numeric_limits<int>::max())
			refuse("has a face corner '" + std::string(word) + "' that names no vertex");
		return resolved;
	}

	Corner corner(std::string_view word) const
	{
		Corner c;
		const size_t slash = word.find('/');
		c.vertex = index(word.substr(0, slash), vertices_.size());
		if (slash == std::string_view::npos)
			return c;
		const size_t second = word.find('/', slash + 1);
		if (second != std::string_view::npos && second + 1 < word.size())
		{
			c.normal = index(word.substr(second + 1), normals_.size());
			if (c.normal >= static_cast<long long>(normals_.size()))
				refuse("has a face corner '" + std::string(word) + "' whose normal is not given before it");
		}
		return c;
	}

	void readFace(const std::vector<std::string_view>& words)
	{
		if (words.size() < 4)
			refuse("has a face of fewer than three corners");
		std::vector<Corner> corners;
		for (size_t i = 1; i < words.size(); ++i)
			corners.push_back(corner(words[i]));
		for (const Corner& c : corners)
			if (c.normal >= 0)
			{
				if (vertexNormals_.size() <= static_cast<size_t>(c.vertex))
				{
					vertexNormals_.resize(c.vertex + 1, Eigen::Vector3d::Zero());
					hasNormal_.resize(c.vertex + 1, false);
				}
				vertexNormals_[c.vertex] = normals_[c.normal];
				hasNormal_[c.vertex] = true;
			}
		for (size_t k = 1; k + 1 < corners.size(); ++k)
			triangles_.emplace_back(static_cast<int>(corners[0].vertex), static_cast<int>(corners[k].vertex),
									static_cast<int>(corners[k + 1].vertex));
	}

	bool everyVertexHasNormal(const Mesh& mesh)
	{
		const size_t n = mesh.vertices().size();
		if (hasNormal_.size() != n)
			return false;
		for (bool has : hasNormal_)
			if (!has)
				return false;
		return true;
	}

	const std::string& path_;
	size_t lineNumber_ = 0;
	std::vector<Eigen::Vector3d> vertices_;
	std::vector<Eigen::Vector3d> colors_;
	size_t colorCount_ = 0;
	std::vector<Eigen::Vector3d> normals_;
	std::vector<Eigen::Vector3d> vertexNormals_;
	std::vector<bool> hasNormal_;
	std::vector<Eigen::Vector3i> triangles_;
};

}    // namespace

std::unique_ptr<Data> readObj(const std::string& path)
{
	std::ifstream file(path, std::ios::binary);
	if (!file)
		fail("Cannot read '" + path + "': " + std::strerror(errno));
	ObjParser parser(path);
	std::string line;
	while (std::getline(file, line))
		parser.readLine(line);
	if (file.bad())
		fail("Cannot read '" + path + "': " + std::strerror(errno));
	return parser.mesh();
}

}    // namespace Detail
}    // namespace DataIO
}    // namespace Kestrava
