// Stereo reconstruction: the matching methods' settings, the result record
// and stereo_reconstruction.

#include "module/Docstrings.h"
#include "module/InputRefusal.h"
#include "module/ModuleLog.h"
#include "module/ParameterProperty.h"
#include "module/RunTemplates.h"
#include "stereo/StereoSteps.h"

#include <kestrava/algorithms/stereo/StereoReconstruction.h>
#include <kestrava/algorithms/stereo/StereoReconstructionAlgorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/data/PointCloud.h>
#include <kestrava/data/SharedImageSet.h>

#include <fmt/args.h>
#include <fmt/format.h>

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace Kestrava {
namespace VisionPython {

/// What stereo_reconstruction hands back.
struct PyStereoReconstructionResult
{
	// The reconstruction run fills these by output name. Disparity and depth are always set in a
	// returned result, and the three rectified sets are null (None) unless the run produced them.
	std::shared_ptr<SharedImageSet> disparity;
	std::shared_ptr<SharedImageSet> depth;
	std::shared_ptr<SharedImageSet> left_rectified;
	std::shared_ptr<SharedImageSet> right_rectified;
	std::shared_ptr<SharedImageSet> mask_rectified;
	// Every non-null point cloud output, in extraction order. The list may be empty.
	std::vector<std::shared_ptr<PointCloud>> point_clouds;
};

namespace {

using BM = StereoBlockMatchingReconstruction;
using SGBM = StereoSemiGlobalBlockMatchingReconstruction;
using RAFT = StereoReconstructionRAFT;

// ---------------------------------------------------------------- settings classes

/// One constructor argument and property over a host parameter.
template <typename Owner, typename T>
struct Field
{
	// Used both as the Python keyword argument and as the property name.
	const char* name;
	// A member pointer to the host parameter. It is used to read the default at bind time and to
	// assign each constructor value.
	Parameter<T> Owner::*member;
	const char* description;
};

// Deduces Owner and T from the member pointer, so the field tables below need no template
// arguments.
template <typename Owner, typename T>
Field<Owner, T> field(const char* name, Parameter<T> Owner::*member, const char* description)
{
	return {name, member, description};
}

template <typename Owner, typename... T>
using Fields = std::tuple<Field<Owner, T>...>;

/// The arguments as pybind11 takes them, with a keyword-only marker after the
/// first `positional` ones (none when all are positional).
template <size_t Positional, typename Args, size_t... Head, size_t... Tail>
auto withKeywordOnlyAfter(const Args& args, std::index_sequence<Head...>, std::index_sequence<Tail...>)
{
	// When Positional is at or above the field count, the tail is empty and the args pass through
	// unchanged. For example, with Positional 1 and 12 fields the result is arg0, kw_only, then
	// arg1 to arg11.
	if constexpr (sizeof...(Tail) == 0)
		return args;
	else
		return std::make_tuple(std::get<Head>(args)..., py::kw_only(), std::get<Positional + Tail>(args)...);
}

template <typename Owner, typename Values, typename... T, size_t... I>
void assignInOrder(Owner& object, const Fields<Owner, T...>& fields, const Values& values, std::index_sequence<I...>)
{
	((object.*(std::get<I>(fields).member)).setValue(std::get<I>(values)), ...);
}

/// The constructor docstring: the template dedented, its slots filled with
/// "name: description" per field in order.
template <typename Owner, typename... T>
std::string constructorDoc(const char* tmpl, const Fields<Owner, T...>& fields)
{
	// A dynamic argument store is used because each settings class has a different number of
	// slots.
	fmt::dynamic_format_arg_store<fmt::format_context> lines;
	std::apply([&](const auto&... f) { (lines.push_back(std::string(f.name) + ": " + f.description), ...); }, fields);
	// fmt throws if the template has more slots than fields. The block matching template, for
	// example, has twelve slots for its twelve fields, and the semi-global one eleven for eleven.
	return fmt::vformat(doc(tmpl), lines);
}

/// The constructor, `name` and one property per field, in this order. The
/// defaults are those of a default-constructed host object.
template <size_t Positional, typename Owner, typename Class, typename... T>
void bindSettings(Class& cls, const Fields<Owner, T...>& fields, const char* docTemplate)
{
	constexpr size_t count = sizeof...(T);
	// A host object is built once at bind time only to read each parameter's default. Those values
	// become the Python defaults.
	const Owner defaults;
	// py::arg(...) = value converts the default to a Python object now, so later changes to the
	// host's defaults are not reflected in the binding.
	const auto args = std::apply(
		[&](const auto&... f) { return std::make_tuple((py::arg(f.name) = (defaults.*(f.member)).value())...); },
		fields);
	// The split point is min(Positional, count). For example, RAFT with Positional 4 and four
	// fields gets four heads and no tail, so it has no kw_only marker.
	const auto extras = withKeywordOnlyAfter<Positional>(args, std::make_index_sequence<std::min(Positional, count)>(),
														  std::make_index_sequence<count - std::min(Positional, count)>());
	const std::string text = constructorDoc(docTemplate, fields);
	// apply spreads the args and marker out as separate attributes of one init definition.
	std::apply(
		[&](const auto&... extra) {
			// The lambda takes one value per field, each typed as that parameter's value type, and
			// captures the field table by copy.
			cls.def(py::init([fields](T... values) {
						// Starts from a default host object, so any host parameter missing from
						// the table keeps its default.
						auto object = std::make_shared<Owner>();
						assignInOrder(*object, fields, std::make_tuple(values...), std::index_sequence_for<T...>());
						return object;
					}),
					extra..., text.c_str());
		},
		extras);
	cls.def_property_readonly(
		"name", [](const Owner& self) { return self.name(); }, doc("Name of the stereo reconstruction method.").c_str());
	// After the constructor and name, one property per field is bound through defParameter, in
	// table order.
	std::apply([&](const auto&... f) { (defParameter(cls, f.name, f.member, f.description), ...); }, fields);
}

// the descriptions that block matching and semi-global block matching share
const char* const kBlockSize = "the linear size of the blocks compared by the algorithm. The size should be odd. "
							   "Larger block size implies smoother, though less accurate disparity map.";
const char* const kDisp12MaxDiff =
	"maximum allowed difference in computed disparity between left-to-right and right-to-left checks. Higher "
	"values Allows more mismatches (less strict), while lower values result in more consistency, but possible "
	"missing disparities.";
const char* const kMinDisparity = "minimum possible disparity value. Normally, it is zero but sometimes rectification "
								  "algorithms can shift images, so this parameter needs to be adjusted accordingly.";
const char* const kNumDisparities = "the disparity search range. For each pixel algorithm will find the best "
									"disparity from 0 (default minimum disparity) to numDisparities.";
const char* const kSpeckleRange =
	"the maximum difference between neighbor disparities to consider them as part of the same region.";
const char* const kSpeckleWindowSize = "the window size used to filter out speckles (small disparity regions).";
const char* const kPreFilterCap =
	"The pixel intensity values are clipped before computing the SAD (Sum of Absolute Differences) for matching. "
	"Helps normalize bright/dark regions for better matching, but also affects noise and texture handling.";
const char* const kUniquenessRatio =
	"Ensures the best disparity match is significantly better than the second-best.";

// The table order is both the constructor's argument order and the docstring's slot order. Only
// block_size may be passed positionally, because bindSettings<1> is used.
const auto kBlockMatchingFields = std::make_tuple(
	field("block_size", &BM::p_blockSize, kBlockSize), field("disp12_max_diff", &BM::p_disp12MaxDiff, kDisp12MaxDiff),
	field("min_disparity", &BM::p_minDisparity, kMinDisparity),
	field("num_disparities", &BM::p_numDisparities, kNumDisparities),
	field("speckle_range", &BM::p_speckleRange, kSpeckleRange),
	field("speckle_window_size", &BM::p_speckleWindowSize, kSpeckleWindowSize),
	field("pre_filter_cap", &BM::p_preFilterCap, kPreFilterCap),
	field("pre_filter_size", &BM::p_preFilterSize, "Size of the pre-filter window used before computing disparity."),
	field("pre_filter_type", &BM::p_preFilterType,
		  " Determines how pixels are pre-filtered before computing disparities. If set to 0, normalizes pixel "
		  "intensities. If set to 1, then use a Sobel filter for edge enhancement."),
	field("smaller_bock_size", &BM::p_smallerBlockSize, "An alternative, smaller block size for some optimizations."),
	field("texture_threshold", &BM::p_textureThreshold,
		  "Minimum sum of absolute differences (SAD) between pixels to be considered valid."),
	field("uniqueness_ratio", &BM::p_uniquenessRatio, kUniquenessRatio));

// Eleven fields in the same order as the slots of the semi-global docstring. Here too only
// block_size is positional.
const auto kSemiGlobalFields = std::make_tuple(
	field("block_size", &SGBM::p_blockSize, kBlockSize),
	field("disp12_max_diff", &SGBM::p_disp12MaxDiff, kDisp12MaxDiff),
	field("min_disparity", &SGBM::p_minDisparity, kMinDisparity),
	field("num_disparities", &SGBM::p_numDisparities, kNumDisparities),
	field("speckle_range", &SGBM::p_speckleRange, kSpeckleRange),
	field("speckle_window_size", &SGBM::p_speckleWindowSize, kSpeckleWindowSize),
	field("mode", &SGBM::p_mode,
		  "Define the mode of the matching algorithm: 0: Standard Semi-Global Block Matching, 1: Uses full dynamic "
		  "programming for optimization (more accurate, but slower), 2: Three-way matching for better accuracy "
		  "(faster than mode 1 but more memory-intensive), 4: Variant of mode 1 using 4-pass dynamic programming.."),
	field("p1", &SGBM::p_P1, "The first penalty parameter for controlling smoothness.."),
	field("p2", &SGBM::p_P2, "The second penalty parameter for controlling smoothness (stronger than p1)"),
	field("pre_filter_cap", &SGBM::p_preFilterCap, kPreFilterCap),
	field("uniqueness_ratio", &SGBM::p_uniquenessRatio, kUniquenessRatio));

// Four fields, all of which may be passed positionally, because bindSettings<4> is used.
const auto kRAFTFields = std::make_tuple(
	field("initialize_from_previous_computation", &RAFT::p_initializeFromPreviousComputation,
		  "Setting to true will store the computed disparity internally and subsequent call will initialize the "
		  "computation from the previously stored one. Setting to true can help in better quality results in case of "
		  "temporally smooth videos. Note that the interally stored disparity low is in different resolution than the "
		  "one returned."),
	field("num_refinements", &RAFT::p_numRefinements,
		  "Setting this to a value n > 0 will perform n disparity refinement steps, each refining the disparity "
		  "computed at the previous (n-1'th) step"),
	field("resize_to_default_resolution", &RAFT::p_resizeToDefaultResolution,
		  "Resize images to match the dimensions used during training (default values are recommended)."),
	field("use_smaller_model", &RAFT::p_useSmallerModel,
		  "Use smaller (and faster) ML model with lower runtime and possibly worse quality. "));

const char* const kBlockMatchingDoc = R"doc(
	Settings for using stereo block-matching algorithm for computing disparity maps from stereo image pairs.
	It estimates depth by comparing small block regions between the left and right images to find pixel correspondences.

	Parameters:
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
)doc";

const char* const kSemiGlobalDoc = R"doc(
	Settings for using stereo semi-global block-matching algorithm that computes disparity maps.
	It balances local block matching with global smoothness constraints, reducing noise and handling textureless areas more effectively.

	Parameters:
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
		{}
)doc";

const char* const kRAFTDoc = R"doc(
	Learning based approach to compute optical flow, based on `RAFT-Stereo paper <https://arxiv.org/abs/2109.07547>`_.
	The underlying ML architecture is very similar to RAFT.

	Parameters:
		{}
		{}
		{}
		{}
)doc";

// ---------------------------------------------------------------- stereo_reconstruction

const char* const kMethodSettings = "Stereo Reconstruction Parameters";

// The name stored in p_methodName is picked from the settings object's dynamic type. For example,
// a SemiGlobalBlockMatchingParameters object gives "Stereo Semi Global Block Matching", and any
// other type gets the last string.
std::string methodName(const StereoReconstruction& parameters)
{
	if (dynamic_cast<const BM*>(&parameters))
		return "Stereo Block Matching";
	if (dynamic_cast<const SGBM*>(&parameters))
		return "Stereo Semi Global Block Matching";
	if (dynamic_cast<const StereoCGIReconstruction*>(&parameters))
		return "Stereo CGI";
	if (dynamic_cast<const RAFT*>(&parameters))
		return "Stereo RAFT";
	return "Unkown";
}

[[noreturn]] void noDisparityOrDepth()
{
	throw PySDKDevTools::AlgorithmExecutionError("algorithm failed to generate disparity/depth map");
}

/// The image sets sorted into the record by name (the last of a name wins).
void routeImageSets(OwningDataList& outputs, PyStereoReconstructionResult& result)
{
	// If there is no image set output at all, the call ends with the same error as a missing
	// disparity or depth.
	std::vector<std::unique_ptr<SharedImageSet>> sets = outputs.extractAllImages(Data::Any, Data::Undefined);
	if (sets.empty())
		noDisparityOrDepth();
	// Output names are mapped to result members. A set whose name matches none of them is
	// destroyed along with `sets` at return.
	const std::pair<const char*, std::shared_ptr<SharedImageSet> PyStereoReconstructionResult::*> slots[] = {
		{"Disparity", &PyStereoReconstructionResult::disparity},
		{"Depth", &PyStereoReconstructionResult::depth},
		{"Left rectified", &PyStereoReconstructionResult::left_rectified},
		{"Right rectified", &PyStereoReconstructionResult::right_rectified},
		{"Mask rectified", &PyStereoReconstructionResult::mask_rectified},
	};
	// Moving a set out leaves its vector entry null, so null entries, whether empty from
	// extraction or already routed, are skipped.
	for (auto& set : sets)
	{
		if (!set)
			continue;
		for (const auto& [name, slot] : slots)
			if (set->name() == name)
			{
				result.*slot = std::move(set);
				break;
			}
	}
}

// Shared by both stereo_reconstruction overloads after their inputs are locked and checked. It
// writes the switches, merges in the method settings, runs the algorithm and sorts its outputs
// into the result record.
PyStereoReconstructionResult stereoReconstructionBindingHelper(StereoReconstructionAlgorithm& algorithm,
															   std::shared_ptr<StereoReconstruction> parameters,
															   bool rectifiedImages, int selectedLabel, float alpha,
															   double zeroDisparityDepth)
{
	// A None settings object passes checkCompatible's fallback check but is refused here with
	// ValueError, before anything is written to the algorithm.
	if (!parameters)
		throw py::value_error("Invalid parameters for stereo reconstruction");
	algorithm.p_exportRectifiedImages = rectifiedImages;
	algorithm.p_selectedLabel = selectedLabel;
	// Python passes alpha as a float, which is widened to double without any change in value.
	algorithm.p_alpha = static_cast<double>(alpha);
	algorithm.p_zeroDisparityDepth = zeroDisparityDepth;
	algorithm.p_methodName = methodName(*parameters);

	// The switches set above are part of this dump. The settings object then overwrites the method
	// section, and configure reads the whole tree back, so both reach the algorithm.
	Properties tree;
	algorithm.configuration(&tree);
	Properties* settings = tree.subProperties(kMethodSettings, false);
	// Without a method section there is nowhere to write the settings, so the run is not started.
	if (!settings)
		throw PySDKDevTools::AlgorithmExecutionError("Stereo reconstruction configuration has no method settings");
	parameters->configuration(settings);
	algorithm.configure(&tree);
	logConfiguration(algorithm, "Stereo reconstruction configuration:");

	runAlgorithm(algorithm);
	OwningDataList outputs = algorithm.takeOutput();
	PyStereoReconstructionResult result;
	// Image sets are routed first, then point clouds are taken from the same output list.
	routeImageSets(outputs, result);
	// A missing disparity or depth fails the whole call, even if rectified images were produced.
	if (!result.disparity || !result.depth)
		noDisparityOrDepth();
	// Only point cloud outputs are extracted here, and null entries are skipped.
	for (auto& cloud : outputs.extractAll<PointCloud>(Data::PointCloud))
		if (cloud)
			result.point_clouds.emplace_back(std::move(cloud));
	return result;
}

/// The images are those `parameters` can match (8-bit ones without
/// parameters).
void checkCompatible(const DataList& inputs, const StereoReconstruction* parameters)
{
	// With settings, the check also takes the method into account. The refusal message is built
	// from the same inputs and settings.
	const bool compatible = parameters ? StereoReconstructionAlgorithm::compatibleWith(inputs, *parameters)
									   : StereoReconstructionAlgorithm::createCompatible(inputs, nullptr);
	if (!compatible)
		refuseInput(LogCategory::Stereo, "stereo_reconstruction", StereoReconstructionAlgorithm::refusal(inputs, parameters));
}

PyStereoReconstructionResult reconstructImageSets(SharedImageSet* left, SharedImageSet* right, SharedImageSet* mask,
												  std::shared_ptr<StereoReconstruction> parameters, bool exportRectified,
												  int selectedLabel, float alpha, double zeroDisparityDepth)
{
	// The mask may be null, since None is its default. The lock covers the check, the run and the
	// extraction of outputs.
	const DataUseLock inUse(DataRequests().read(left).read(right).read(mask));
	checkCompatible(DataList(std::vector<SharedImageSet*>{left, right, mask}), parameters.get());
	StereoReconstructionAlgorithm algorithm(left, right, mask);
	return stereoReconstructionBindingHelper(algorithm, std::move(parameters), exportRectified, selectedLabel, alpha,
											 zeroDisparityDepth);
}

// The overload for one StereoSharedImageSet. The inputs are listed as stereo set then mask, in the
// same order the algorithm's constructor takes them.
PyStereoReconstructionResult reconstructStereoSet(StereoSharedImageSet* stereo, SharedImageSet* mask,
												  std::shared_ptr<StereoReconstruction> parameters,
												  bool computeRectified, int selectedLabel, float alpha,
												  double zeroDisparityDepth)
{
	const DataUseLock inUse(DataRequests().read(stereo).read(mask));
	DataList inputs;
	inputs.add(stereo);
	inputs.add(mask);
	checkCompatible(inputs, parameters.get());
	StereoReconstructionAlgorithm algorithm(stereo, mask);
	return stereoReconstructionBindingHelper(algorithm, std::move(parameters), computeRectified, selectedLabel, alpha,
											 zeroDisparityDepth);
}

// The docstrings of both overloads: the views fill the first slot, the image
// parameters the second, the rectified-images switch the third.
const char* const kReconstructionDoc = R"doc(
	Stereo reconstruction algorithm for producing disparity map. Images must be rectified.
	{}
	The images must contain a camera calibration data component. A third image set may be passed as a mask.

	Parameters:
		{}
		mask_image: optional mask image set, one mask per image pair.
		reconstruction_parameters: parameters of the stereo reconstruction method; the method is chosen by their type.
		{}: If set to true right and left images are rectified.
		selected_label: if not -1, then masks are applied to disparity maps.
		alpha: Free scaling parameter. If it is -1 or absent, the function performs the default scaling. Otherwise it lies between 0 and 1: 0 keeps only valid pixels in the rectified images (they are zoomed and shifted so that no empty border remains), 1 keeps every pixel of the source images, and values between give intermediate results.
		zero_disparity_depth: The depth from the camera at which corresponding points have zero disparity; 0 means zero disparity at infinity. It sets the difference beta of the left and right principal points along x:

			.. math::
				\beta = \frac{|t_x \cdot f_{new}|}{\gamma}

			with :math:`t_x` the horizontal translation between the cameras, :math:`f_{new}` the new focal length computed from the left and right focal lengths and :math:`\gamma` the zero-disparity depth.
			A depth so small that the right principal point would leave the image is refused (the run fails, and the log names the nearest usable depth).

	Returns:
		A class to encapsulate stereo reconstruction result data, including disparity maps, depth images. if 'export_rectified_images' is
		set to True, it also includes rectified left and right images, and rectified masks.
)doc";

// The three fills go into the first three {} in order: views, image parameter lines, then the name
// of the rectified switch. The search restarts at the start each time, so a fill must not itself
// contain {}.
std::string reconstructionDoc(const char* views, const char* images, const char* rectifiedSwitch)
{
	// the text holds braces of its own (the formula): fill the slots by hand
	std::string text = doc(kReconstructionDoc);
	for (const char* fill : {views, images, rectifiedSwitch})
	{
		const size_t slot = text.find("{}");
		// With fewer than three slots, find returns npos and replace throws std::out_of_range.
		text.replace(slot, 2, fill);
	}
	return text;
}

}    // namespace

void bindStereoReconstructionTypes(py::module_& stereo)
{
	using R = PyStereoReconstructionResult;
	// There is no Python constructor, so instances come only from stereo_reconstruction.
	py::class_<R> result(stereo, "StereoReconstructionResult");
	// The properties return the stored shared pointers, so Python gets the same image set objects
	// the result holds. A null one reads as None.
	result.def_property_readonly(
		"disparity", [](const R& r) { return r.disparity; }, doc("Estimated disparity map.").c_str());
	result.def_property_readonly(
		"depth", [](const R& r) { return r.depth; }, doc("Estimated depth map.").c_str());
	result.def_property_readonly(
		"left_rectified", [](const R& r) { return r.left_rectified; },
		doc("Left image rectified, set to 'None' if 'export_rectified_images' is set to False.").c_str());
	result.def_property_readonly(
		"right_rectified", [](const R& r) { return r.right_rectified; },
		doc("Right image rectified, set to 'None' if 'export_rectified_images' is set to False.").c_str());
	result.def_property_readonly(
		"mask_rectified", [](const R& r) { return r.mask_rectified; },
		doc("Mask rectified, set to 'None' if 'export_rectified_images' is set to False.").c_str());
	// Each access builds a new Python list, but its elements are the same point cloud objects.
	result.def_property_readonly(
		"point_clouds", [](const R& r) { return r.point_clouds; }, doc("Estimated point cloud.").c_str());

	// The base class has no constructor. Only the subclasses below can be created, and any of them
	// is accepted as reconstruction_parameters.
	py::class_<StereoReconstruction, std::shared_ptr<StereoReconstruction>> base(stereo,
																				  "StereoReconstructionParameters");
	base.attr("__doc__") = doc("Base class for stereo reconstruction parameters.");

	py::class_<BM, StereoReconstruction, std::shared_ptr<BM>> blockMatching(stereo, "BlockMatchingParameters");
	bindSettings<1>(blockMatching, kBlockMatchingFields, kBlockMatchingDoc);
	// repr shows only the disparity count, block size and pre-filter cap, not every field.
	blockMatching.def("__repr__", [](const BM& p) {
		return fmt::format("StereoBlockMatching: numDisparities [{}], block size[{}], preFilterCap[{}]",
						   p.p_numDisparities.value(), p.p_blockSize.value(), p.p_preFilterCap.value());
	});

	py::class_<SGBM, StereoReconstruction, std::shared_ptr<SGBM>> semiGlobal(stereo,
																			 "SemiGlobalBlockMatchingParameters");
	bindSettings<1>(semiGlobal, kSemiGlobalFields, kSemiGlobalDoc);
	semiGlobal.def("__repr__", [](const SGBM& p) {
		return fmt::format("StereoSemiGlobalBlockMatching: numDisparities [{}], block size[{}], P1[{}], P2[{}]",
						   p.p_numDisparities.value(), p.p_blockSize.value(), p.p_P1.value(), p.p_P2.value());
	});

	// CGI settings have no fields, so they get only a bare constructor and a name property.
	py::class_<StereoCGIReconstruction, StereoReconstruction, std::shared_ptr<StereoCGIReconstruction>> cgi(
		stereo, "StereoCGIParameters");
	cgi.def(py::init([] { return std::make_shared<StereoCGIReconstruction>(); }),
			doc("CGI-Stereo is a real-time stereo matching network with high accuracy and strong generalization, "
				"powered by the Context and Geometry Fusion (CGF) block for better cost aggregation and feature "
				"learning.")
				.c_str());
	cgi.def_property_readonly(
		"name", [](const StereoCGIReconstruction& self) { return self.name(); },
		doc("Name of the stereo reconstruction method.").c_str());

	py::class_<RAFT, StereoReconstruction, std::shared_ptr<RAFT>> raft(stereo, "StereoRAFTParameters");
	// All four RAFT fields are positional, with no keyword-only marker.
	bindSettings<4>(raft, kRAFTFields, kRAFTDoc);
}

void bindStereoReconstruction(py::module_& stereo)
{
	// each overload holds its own default settings object
	const auto defaults = [] { return py::cast(std::make_shared<BM>()); };
	// The \n\t puts right_image on its own line, at the one-tab indent the other Parameters
	// entries have once the template is dedented.
	const std::string imageSetsDoc = reconstructionDoc(
		"Two 2D image sets give the left and the right camera view.",
		"left_image: input left image set.\n\tright_image: input right image set.", "export_rectified_images");
	// Overloads are tried in registration order, and a call with only one positional image cannot
	// match this one. Everything after reconstruction_parameters is keyword-only.
	stereo.def("stereo_reconstruction", &reconstructImageSets, py::arg("left_image"), py::arg("right_image"),
			   py::arg("mask_image") = py::none(), py::arg("reconstruction_parameters") = defaults(), py::kw_only(),
			   py::arg("export_rectified_images") = false, py::arg("selected_label") = -1, py::arg("alpha") = 1,
			   py::arg("zero_disparity_depth") = 0, imageSetsDoc.c_str());
	const std::string stereoSetDoc =
		reconstructionDoc("The stereo image sets representing the left and the right camera view.",
						  "stereo_image: input stereo image set.", "compute_rectified_images");
	// This overload has the same keyword-only switches, except that the rectified switch is named
	// compute_rectified_images.
	stereo.def("stereo_reconstruction", &reconstructStereoSet, py::arg("stereo_image"),
			   py::arg("mask_image") = py::none(), py::arg("reconstruction_parameters") = defaults(), py::kw_only(),
			   py::arg("compute_rectified_images") = false, py::arg("selected_label") = -1, py::arg("alpha") = 1,
			   py::arg("zero_disparity_depth") = 0, stereoSetDoc.c_str());
}

}    // namespace VisionPython
}    // namespace Kestrava
