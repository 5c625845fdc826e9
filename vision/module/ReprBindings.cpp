/*
 * Builds the __repr__ texts of stereo images and stereo image sets through the base package's repr
 * helpers; a null side never raises but prints as an empty SharedImage or an empty bracket pair.
 */
#include "module/ReprBindings.h"

#include <kestrava/bindings/Repr.h>

#include <sstream>

namespace Kestrava {
namespace VisionPython {

namespace {
// A missing image prints as an empty shared image rather than failing.
std::string sharedImageText(const std::shared_ptr<SharedImage>& image)
{
	return image ? PySDKDevTools::repr(*image) : std::string("kestrava.SharedImage()");
}

void describeSet(std::ostringstream& out, const std::shared_ptr<SharedImageSet>& set)
{
	if (set)
		PySDKDevTools::describeList<SharedImageSet>(out, *set);
}
}    // namespace

std::string repr(const StereoImage& image)
{
	std::ostringstream out;
	out << "kestrava.StereoImage(\n";
	out << "    left:  " << sharedImageText(image.left()) << "\n";
	out << "    right: " << sharedImageText(image.right()) << "\n";
	out << ")";
	return out.str();
}

std::string repr(const StereoSharedImageSet& set)
{
	std::ostringstream out;
	// Each side's brackets stay empty when that side's image set is null, while the size is still
	// printed.
	out << "kestrava.StereoSharedImageSet(" << "size: " << set.size() << ", left:[";
	describeSet(out, set.leftImageSet());
	out << "], right:[";
	describeSet(out, set.rightImageSet());
	out << "])";
	return out.str();
}

}    // namespace VisionPython
}    // namespace Kestrava
