/*
 * Decides whether a data list is exactly one image set whose images this family of algorithms can
 * read; refusal gives the reason and acceptsImageSet the yes or no.
 */
#include <kestrava/algorithms/imaging/ImageSetAlgorithm.h>

#include <kestrava/algorithms/imaging/ImageOpenCV.h>

namespace Kestrava {

bool ImageSetAlgorithm::acceptsImageSet(const DataList& data)
{
	return refusal(data).empty();
}

std::string ImageSetAlgorithm::refusal(const DataList& data)
{
	if (data.size() != 1)
		return "the algorithm takes one image set";
	return imageSetRefusal(dynamic_cast<const SharedImageSet*>(data[0]), false,
						   "2D images with 1 to 4 channels of uint8, int8, uint16, int16, int32, float16, float32 or "
						   "float64 values",
						   [](const Image& image) {
							   // Each image must have one slice, a type depthOf maps, and at most
							   // four channels.
							   return image.slices() == 1 && ImageOpenCV::depthOf(image.pixelType()) >= 0 &&
									  image.channels() <= 4;
						   });
}

}    // namespace Kestrava
