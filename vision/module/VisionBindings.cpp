/*
 * Registers the vision extension module. The module initializer creates a VisionBindings, whose
 * constructor creates the PoseGraphOptimization class before any step runs. bind() then sets the
 * module docstring, runs the registration steps declared in Steps.h and finally makes the
 * registered methods refuse None as self. The module is held by reference, so a VisionBindings
 * must not outlive the module object it was given.
 */
#include "module/VisionBindings.h"

#include <kestrava/bindings/Dedent.h>
#include <kestrava/bindings/RefuseNoneSelf.h>

namespace py = pybind11;

namespace Kestrava {

// The class is created here from the module, so both the structs step and the classes step receive
// a copy of this handle, which refers to one and the same Python class.
VisionBindings::VisionBindings(py::module_& m)
	: m_module(m)
	, m_poseGraphOptimization(m, "PoseGraphOptimization")
{
}

void VisionBindings::bind()
{
	// Later steps use what earlier steps registered (signatures, nested
	// classes, default values), so the order is fixed.
	createMembersDocumentation();
	VisionPython::bindMarkerConfiguration(m_module);
	VisionPython::bindFeatureDetection(m_module);
	VisionPython::bindVisionEnums(m_module);
	VisionPython::bindVisionStructs(m_module, m_poseGraphOptimization);
	VisionPython::bindVisionClasses(m_module, m_poseGraphOptimization);
	VisionPython::bindStereoMethods(m_module);
	VisionPython::bindMonocularDepthEstimationMethods(m_module);
	VisionPython::bindPointCloudFiltering(m_module);
	VisionPython::bindVisionFreeFunctions(m_module);
	// last, so that every method registered above (and those added to the
	// base package's DataComponentList) refuses None as self
	PySDKDevTools::refuseNoneSelf(m_module);
	// DataComponentList comes from the base package, so registration imports kestrava; if that
	// import fails, the error arises during registration and the module macro turns it into
	// ImportError.
	PySDKDevTools::refuseNoneSelf(py::module_::import("kestrava").attr("DataComponentList"));
}

void VisionBindings::createMembersDocumentation()
{
	// dedent removes the common tab indentation and the surrounding blank lines of the raw text.
	// doctest skips the examples marked +SKIP but runs the ChessboardInfo lines, which need the
	// marker_configuration submodule registered later by bind().
	m_module.attr("__doc__") = py::str(PySDKDevTools::dedent(R"doc(
	The vision module provides methods used for acquiring, processing, analyzing and understanding digital images. It includes, but is not limited to, camera calibration, image and point cloud filtering, feature detection and mesh reconstruction.

	It is recommended to refer to the data structures used by this module: :class:`kestrava.Mesh`, :class:`kestrava.PointCloud` and :class:`kestrava.SharedImageSet`.

	Camera Calibration
	------------------

	Camera calibration works on a set of 2D images of a calibration target. It estimates the camera intrinsic matrix, the distortion coefficients and the transformation (rotation and translation) vectors from the equations that map the 3D points of the target to their 2D image points.

	>>> from kestrava import vision
	>>> image_set = kestrava.io.load("calibration_images.png")  # doctest: +SKIP
	>>> marker_config = vision.marker_configuration.ChessboardInfo()
	>>> marker_config.grid_size = (9, 7)
	>>> marker_config.cell_size = (30, 30)
	>>> vision.calibrate_camera(image_set, marker_config)  # doctest: +SKIP

	On success, a valid :class:`kestrava.vision.CameraCalibrationDataComponent` is assigned to the image set:

	>>> image_set.components.camera_calibration  # doctest: +SKIP

	See the documentation of the marker configuration for the supported calibration targets and their parameters.

	Mesh Alignment (ICP)
	--------------------

	The alignment minimizes the difference between a source and a target by iteratively refining the transformation (rotation and translation) applied to the source points.

	>>> source = kestrava.io.load("source.ply")[0]  # doctest: +SKIP
	>>> target = kestrava.io.load("target.ply")[0]  # doctest: +SKIP
	>>> meshes = [source, target]  # doctest: +SKIP
	>>> vision.align(meshes, use_gpu=False, icp_algorithm=vision.AlignmentIcpAlgorithm.FAST_GLOBAL_REGISTRATION)  # doctest: +SKIP
	[(-1.0, 2.7128763582966438e-17)]

	When ICP succeeds, :func:`kestrava.vision.align` updates the transformation matrix of the source mesh:

	>>> source.matrix_to_world()  # doctest: +SKIP

	Ball Pivoting Surface Reconstruction
	------------------------------------

	Runs the ball pivoting surface reconstruction [1]_ to create a mesh out of a point cloud.

	.. [1] F. Bernardini, J. Mittleman, H. Rushmeier, C. Silva and G. Taubin, "The ball-pivoting algorithm for surface reconstruction", IEEE Transactions on Visualization and Computer Graphics, 1999.

	>>> pc = kestrava.io.load("point_cloud.ply")[0]  # doctest: +SKIP
	>>> mesh = vision.ball_pivoting_surface_reconstruction(pc)  # doctest: +SKIP
	>>> kestrava.io.save(mesh, tmp_path / "mesh.ply")  # doctest: +SKIP
	)doc",
		true));
}

}    // namespace Kestrava

// The bindings object lives only for this call; every registration made by bind() stays with the
// module object m.
PYBIND11_MODULE(vision, m)
{
	// The module macro checks the interpreter version the module was built
	// for, turns a Python error during registration into ImportError
	// "initialization failed" and any other exception into ImportError.
	Kestrava::VisionBindings bindings(m);
	bindings.bind();
}
