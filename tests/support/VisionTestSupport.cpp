// Test-only extension: reaches into the host library the way no user can, to
// drive what the tests of kestrava.vision must see.
//  - The machine-learning engine registry: a test process registers a stand-in
//    engine before it imports kestrava.vision, so that the classes gated on
//    that engine are registered and can be tested.
//  - Filled result records, which otherwise only the calibration and
//    detection functions create.
//  - A stand-in runner for the learned optical-flow models (in place of the
//    engine's own, which removing the stand-in puts back): a classical method, one global translation found by
//    phase correlation, so that the tests can check the flow bindings
//    end to end on images shifted by a known amount.
//  - A stand-in runner for the learned depth model (likewise): a constant depth, for as many images as the test asks, so that the
//    tests can check the depth bindings, their warnings and the point clouds
//    made from the depth.
// It is built with the tests and never installed.

#include "classes/ResultRecords.h"

#include <kestrava/algorithms/opticalflow/OpticalFlowAlgorithm.h>
#include <kestrava/algorithms/stereo/MonocularDepthEstimation.h>
#include <kestrava/core/ML.h>
#include <kestrava/algorithms/imaging/ImageOpenCV.h>

#include <opencv2/imgproc.hpp>

#include <pybind11/pybind11.h>

#include <map>

namespace py = pybind11;
using Kestrava::VisionPython::PyCameraCalibrationResult;
using Kestrava::VisionPython::PyMarkerDetectionResult;

namespace {

PyCameraCalibrationResult sampleCalibrationResult()
{
	PyCameraCalibrationResult r;
	r.intrinsic_matrix << 800, 0, 320, 0, 810, 240, 0, 0, 1;
	r.distortion_vector << 0.1, -0.2, 0.001, 0.002, 0.05;
	for (int i = 0; i < 2; ++i)
	{
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = i + 1.0;
		r.camera_poses.push_back(pose);
		r.image_points.push_back({Eigen::Vector2d(10 * i, 1), Eigen::Vector2d(10 * i, 2), Eigen::Vector2d(10 * i, 3)});
		r.reprojected_image_points.push_back({Eigen::Vector2d(10 * i + 0.5, 1), Eigen::Vector2d(10 * i + 0.5, 2)});
		r.reprojection_errors.push_back(0.25 * (i + 1));
	}
	r.marker_points = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, 0, 0), Eigen::Vector3d(0, 30, 0)};
	r.selected_boards = {0, 1};
	r.mre = 0.375;
	r.std_intrinsic << 1, 2, 3, 4;
	r.std_distortion << 0.01, 0.02, 0.03, 0.04, 0.05;
	return r;
}

PyMarkerDetectionResult sampleDetectionResult()
{
	PyMarkerDetectionResult r;
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose(2, 3) = 500.0;
	r.poses = {pose};
	r.object_points = {{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(30, 0, 0)}};
	r.image_points = {{Eigen::Vector2d(1, 2), Eigen::Vector2d(3, 4)}};
	r.reprojected_image_points = {{Eigen::Vector2d(1.1, 2.1), Eigen::Vector2d(3.1, 4.1)}};
	return r;
}

/// One translation for the whole image; the SEARAFT stand-in adds a zero
/// uncertainty, as that model yields one.
class TranslationFlowRunner : public Kestrava::Vision::OpticalFlowModelRunner
{
public:
	void run(const std::string& modelName, const Kestrava::Properties&, const Kestrava::Image& first,
			 const Kestrava::Image& second, std::shared_ptr<Kestrava::Image>& flow,
			 std::shared_ptr<Kestrava::Image>& uncertainty) override
	{
		using namespace Kestrava;
		const cv::Mat a = ImageOpenCV::greyFloat(first), b = ImageOpenCV::greyFloat(second);
		cv::Mat a64, b64;
		a.convertTo(a64, CV_64F);
		b.convertTo(b64, CV_64F);
		const cv::Point2d shift = cv::phaseCorrelate(a64, b64);
		flow = ImageOpenCV::copyToImage(cv::Mat(a.size(), CV_32FC2, cv::Scalar(shift.x, shift.y)), &first);
		if (modelName == "Optical Flow SEARAFT")
			uncertainty = ImageOpenCV::copyToImage(cv::Mat(a.size(), CV_32F, cv::Scalar(0)), &first);
	}
};

/// `count` images (-1: one per input image) of depth `depth`, the size of the
/// first input image.
class ConstantDepthRunner : public Kestrava::MonocularDepthModelRunner
{
public:
	ConstantDepthRunner(double depth, int count)
		: m_depth(depth)
		, m_count(count)
	{
	}
	std::vector<std::shared_ptr<Kestrava::Image>> run(const std::string&, const Kestrava::Properties&,
													  const Kestrava::SharedImageSet& images) override
	{
		using namespace Kestrava;
		const Image& first = *images.get(0)->img();
		std::vector<std::shared_ptr<Image>> depths;
		for (int i = 0; i < (m_count < 0 ? images.size() : m_count); ++i)
			depths.push_back(ImageOpenCV::copyToImage(
				cv::Mat(first.height(), first.width(), CV_32F, cv::Scalar(m_depth)), &first));
		return depths;
	}

private:
	double m_depth;
	int m_count;
};

/// The engines' own runners, put back when a test removes its stand-in.
template <typename Runner>
std::map<std::string, std::shared_ptr<Runner>>& replacedRunners()
{
	static std::map<std::string, std::shared_ptr<Runner>> replaced;
	return replaced;
}

template <typename Algorithm, typename Runner>
void installStandIn(const std::string& name, std::shared_ptr<Runner> standIn)
{
	auto& replaced = replacedRunners<Runner>();
	if (!replaced.count(name))
		replaced[name] = Algorithm::modelRunner(name);
	Algorithm::setModelRunner(name, std::move(standIn));
}

template <typename Algorithm, typename Runner>
void removeStandIn(const std::string& name)
{
	auto& replaced = replacedRunners<Runner>();
	auto it = replaced.find(name);
	Algorithm::setModelRunner(name, it == replaced.end() ? nullptr : it->second);
	if (it != replaced.end())
		replaced.erase(it);
}

}    // namespace

PYBIND11_MODULE(_vision_test_support, m)
{
	m.def("register_engine", &Kestrava::ML::Engine::registerEngine, py::arg("name"));
	m.def("unregister_engine", &Kestrava::ML::Engine::unregisterEngine, py::arg("name"));
	m.def(
		"install_stand_in_flow_runner",
		[](const std::string& engine) {
			installStandIn<Kestrava::Vision::OpticalFlowAlgorithm, Kestrava::Vision::OpticalFlowModelRunner>(
				engine, std::make_shared<TranslationFlowRunner>());
		},
		py::arg("engine"));
	m.def(
		"remove_flow_runner",
		[](const std::string& engine) {
			removeStandIn<Kestrava::Vision::OpticalFlowAlgorithm, Kestrava::Vision::OpticalFlowModelRunner>(engine);
		},
		py::arg("engine"));
	m.def(
		"install_stand_in_depth_runner",
		[](const std::string& method, double depth, int count) {
			installStandIn<Kestrava::MonocularDepthEstimationAlgorithm, Kestrava::MonocularDepthModelRunner>(
				method, std::make_shared<ConstantDepthRunner>(depth, count));
		},
		py::arg("method"), py::arg("depth"), py::arg("count") = -1);
	m.def(
		"remove_depth_runner",
		[](const std::string& method) {
			removeStandIn<Kestrava::MonocularDepthEstimationAlgorithm, Kestrava::MonocularDepthModelRunner>(method);
		},
		py::arg("method"));
	// the record classes are registered by kestrava.vision: import it first
	m.def("camera_calibration_result", &sampleCalibrationResult);
	m.def("empty_camera_calibration_result", [] { return PyCameraCalibrationResult(); });
	m.def("marker_detection_result", &sampleDetectionResult);
	m.def("empty_marker_detection_result", [] { return PyMarkerDetectionResult(); });
}
