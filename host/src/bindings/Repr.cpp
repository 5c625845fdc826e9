/*
 * Builds Python-style repr strings for shared images and image sets. `describe` writes the pixel
 * type and width, and adds height, slices and channels only when they exceed one. It adds spacing
 * only when the image is metric or not unit-spaced. `describeList` prints each image of a set on
 * its own indented line, and abbreviates sets of five or more.
 */
#include <kestrava/bindings/Repr.h>

namespace Kestrava {
namespace PySDKDevTools {

std::string describe(const Image& image)
{
	// a plain string stream: numbers in the stream's default format
	// (six significant digits, 0.5 -> "0.5", 1e-07 -> "1e-07")
	std::ostringstream out;
	out << pixelTypeName(image.typeCode());
	out << " width: " << image.width();
	if (image.height() > 1)
		out << " height: " << image.height();
	if (image.slices() > 1)
		out << " slices: " << image.slices();
	if (image.channels() > 1)
		out << " channels: " << image.channels();
	const Eigen::Vector3d& s = image.spacing();
	if (image.isMetric() || s.x() != 1.0 || s.y() != 1.0 || s.z() != 1.0)
	{
		out << " spacing: ";
		// Isotropic spacing prints once, e.g. "spacing: 0.5 mm". Otherwise all three values print,
		// e.g. "0.5x0.5x2 pix".
		if (s.y() == s.x() && s.z() == s.x())
			out << s.x();
		else
			out << s.x() << "x" << s.y() << "x" << s.z();
		out << " " << (image.isMetric() ? "mm" : "pix");
	}
	return out.str();
}

std::string repr(const SharedImage& image)
{
	if (const Image* img = image.img())
		return "kestrava.SharedImage(" + describe(*img) + ")";
	return "kestrava.SharedImage()";
}

template <>
void describeList<SharedImageSet>(std::ostringstream& out, const SharedImageSet& set)
{
	const int n = set.size();
	// A single image stays on the caller's line. Larger sets go one per line, four spaces in, with
	// commas after all but the last.
	if (n > 1)
		out << "\n";
	for (int i = 0; i < set.size(); ++i)
	{
		const int size = set.size();
		const bool last = i == size - 1;
		// With five or more images, only indices 0, 1 and the last are printed. Six images print
		// 0, 1, "...", 5.
		if (i >= 2 && size >= 5 && !last)
			continue;
		const SharedImage* image = set.get(i);
		// A null entry prints nothing, yet it still counts toward `last` and the abbreviation.
		if (!image)
			continue;
		if (n > 1)
			out << "    ";
		out << repr(*image);
		if (n > 1)
		{
			if (!last)
				out << ",";
			out << "\n";
		}
		if (i == 1 && size >= 5)
			out << "    ...\n";
	}
}

}    // namespace PySDKDevTools
}    // namespace Kestrava
