#pragma once
// Writing data objects to files as algorithms.

#include <kestrava/algorithms/Algorithm.h>
#include <kestrava/algorithms/LogCategories.h>

#include <string>

namespace Kestrava {

/// An algorithm that reads or writes the file at its location.
class IoAlgorithm : public Algorithm
{
public:
	const char* logCategory() const override { return LogCategory::Stereo; }
	void setLocation(const std::string& location) { m_location = location; }
	const std::string& location() const { return m_location; }

private:
	std::string m_location;
};

/// Writes one StereoSharedImageSet in the Kestrava File format (ksv,
/// KestravaFile.h) to the location, through the safe-save path: a failed
/// write leaves no file and no partial file behind.
class KestravaFileIoAlgorithm : public IoAlgorithm
{
public:
	/// The algorithm reads the data without owning it; it must outlive it.
	explicit KestravaFileIoAlgorithm(DataList data);
	~KestravaFileIoAlgorithm() override;

	std::string name() const override { return "Kestrava File"; }

	/// Status 0 once the file is written; InvalidInput unless the data is
	/// exactly one stereo image set (a null entry is not touched) or without
	/// a location; Error when the file cannot be written (the reason is
	/// logged). Folders are never created.
	void compute() override;
	/// Why the last compute() failed ("Is a directory", without the path);
	/// empty after a success.
	const std::string& failure() const { return m_failure; }

private:
	DataList m_data;
	std::string m_failure;
};

}    // namespace Kestrava
