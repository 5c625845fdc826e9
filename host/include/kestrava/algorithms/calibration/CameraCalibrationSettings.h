/*
 * Holds the calibration options as plain fields: each getter returns its field and each setter
 * stores its argument as given, with no range check. Every copy goes through copyFields, which the
 * copy constructor, the move constructor and copy assignment all call after handling the
 * Configurable base. Any field added to the class must therefore also be added to copyFields.
 */
#pragma once
// Options of camera calibration (single camera and stereo). A plain settings
// value: the accessors store what they are given, and the calibration that
// reads them treats impossible counts or thresholds safely.

#include <kestrava/core/Configurable.h>

namespace Kestrava {

class CameraCalibrationSettings : public Configurable
{
public:
	enum LensModel : int
	{
		STANDARD = 0,    ///< pinhole with radial (k1, k2, k3) and tangential (p1, p2) distortion
		FISHEYE = 1      ///< equidistant fisheye projection
	};

	// Defaults: standard lens, nothing fixed or zeroed, and recalibration with inliers and
	// automatic selection on. At most 50 views are kept, the threshold is 2.0 and 8 detections are
	// needed per view.
	CameraCalibrationSettings()
		: Configurable()
		, lensModel(STANDARD)
		, m_fixPrincipalPoint(false)
		, m_fixAspectRatio(false)
		, m_zeroRadialDistortion(false)
		, fixRadialDistortion{false, false, false}
		, m_zeroTangentialDistortion(false)
		, m_stereoSameFocalLength(false)
		, m_recalibrateWithInliers(true)
		, m_useAutoSelection(true)
		, m_maxSelection(50)
		, m_reprojectionErrorThreshold(2.0)
		, m_minDetections(8)
	{
	}
	// The fields get no initialiser here, so their values are undefined until copyFields assigns
	// them; a field it leaves out stays undefined in the copy.
	CameraCalibrationSettings(const CameraCalibrationSettings& other)
		: Configurable(other)
	{
		copyFields(other);
	}
	// `other` is an lvalue inside this constructor, so the base is built as a copy and copyFields
	// only reads `other`, which keeps its values. Since copy assignment is declared by hand, no
	// move assignment is declared, so assigning from a temporary also goes through operator=.
	CameraCalibrationSettings(CameraCalibrationSettings&& other)
		: Configurable(other)
	{
		copyFields(other);
	}
	CameraCalibrationSettings& operator=(const CameraCalibrationSettings& other)
	{
		// Skips self-assignment, so assigning a settings value to itself changes nothing.
		if (this != &other)
		{
			Configurable::operator=(other);
			copyFields(other);
		}
		return *this;
	}
	~CameraCalibrationSettings() override = default;

	bool fixPrincipalPoint() const { return m_fixPrincipalPoint; }
	void setFixPrincipalPoint(bool value) { m_fixPrincipalPoint = value; }
	bool fixAspectRatio() const { return m_fixAspectRatio; }
	void setFixAspectRatio(bool value) { m_fixAspectRatio = value; }
	bool zeroRadialDistortion() const { return m_zeroRadialDistortion; }
	void setZeroRadialDistortion(bool value) { m_zeroRadialDistortion = value; }
	bool zeroTangentialDistortion() const { return m_zeroTangentialDistortion; }
	void setZeroTangentialDistortion(bool value) { m_zeroTangentialDistortion = value; }
	bool stereoSameFocalLength() const { return m_stereoSameFocalLength; }
	void setStereoSameFocalLength(bool value) { m_stereoSameFocalLength = value; }
	bool recalibrateWithInliers() const { return m_recalibrateWithInliers; }
	void setRecalibrateWithInliers(bool value) { m_recalibrateWithInliers = value; }
	bool useAutoSelection() const { return m_useAutoSelection; }
	void setUseAutoSelection(bool value) { m_useAutoSelection = value; }
	double reprojectionErrorThreshold() const { return m_reprojectionErrorThreshold; }
	void setReprojectionErrorThreshold(double value) { m_reprojectionErrorThreshold = value; }
	int minDetections() const { return m_minDetections; }
	void setMinDetections(int value) { m_minDetections = value; }
	int maxSelection() const { return m_maxSelection; }
	void setMaxSelection(int value) { m_maxSelection = value; }

	LensModel lensModel;

private:
	bool m_fixPrincipalPoint;
	bool m_fixAspectRatio;
	bool m_zeroRadialDistortion;

public:
	/// Keep k1, k2, k3 (in this order) at their initial values.
	bool fixRadialDistortion[3];

private:
	bool m_zeroTangentialDistortion;
	bool m_stereoSameFocalLength;
	bool m_recalibrateWithInliers;
	bool m_useAutoSelection;
	int m_maxSelection;
	double m_reprojectionErrorThreshold;
	int m_minDetections;

	// Assigns the fields one by one, and the three entries of fixRadialDistortion in a loop
	// because a C array cannot be assigned as a whole; the caller handles the Configurable part.
	void copyFields(const CameraCalibrationSettings& other)
	{
		lensModel = other.lensModel;
		m_fixPrincipalPoint = other.m_fixPrincipalPoint;
		m_fixAspectRatio = other.m_fixAspectRatio;
		m_zeroRadialDistortion = other.m_zeroRadialDistortion;
		for (int k = 0; k < 3; ++k)
			fixRadialDistortion[k] = other.fixRadialDistortion[k];
		m_zeroTangentialDistortion = other.m_zeroTangentialDistortion;
		m_stereoSameFocalLength = other.m_stereoSameFocalLength;
		m_recalibrateWithInliers = other.m_recalibrateWithInliers;
		m_useAutoSelection = other.m_useAutoSelection;
		m_maxSelection = other.m_maxSelection;
		m_reprojectionErrorThreshold = other.m_reprojectionErrorThreshold;
		m_minDetections = other.m_minDetections;
	}
};

}    // namespace Kestrava
