#pragma once
// How the calibration area's algorithms end a run: every failure becomes a
// status (and a warning in the log), except the two that reach Python as
// errors of their own kind, markers no library here reads and files that
// cannot be written.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/core/Exceptions.h>
#include <kestrava/core/Log.h>

#include <stdexcept>
#include <string>

namespace Kestrava {

constexpr const char* kCalibrationLogCategory = "Vision.Calibration";

/// Runs `work` and hands the status it ends with to `setStatus`: Success,
/// InvalidInput for std::invalid_argument, Error for any other exception.
/// PySDKDevTools::IncompatibleError (status Incompatible) and IOError (status
/// Error) are passed on after the status is set.
template <typename Work, typename SetStatus>
void runWithStatus(const char* what, Work&& work, SetStatus&& setStatus)
{
	try
	{
		work();
		setStatus(Algorithm::Success);
	}
	catch (const PySDKDevTools::IncompatibleError&)
	{
		setStatus(Algorithm::Incompatible);
		throw;
	}
	catch (const PySDKDevTools::IOError&)
	{
		setStatus(Algorithm::Error);
		throw;
	}
	catch (const std::invalid_argument& e)
	{
		KESTRAVA_LOG(Log::Warning, kCalibrationLogCategory, std::string(what) + ": " + e.what());
		setStatus(Algorithm::InvalidInput);
	}
	catch (const std::exception& e)
	{
		KESTRAVA_LOG(Log::Warning, kCalibrationLogCategory, std::string(what) + " failed: " + e.what());
		setStatus(Algorithm::Error);
	}
}

}    // namespace Kestrava
