#pragma once
// How many threads this process has, for tests of what calls leave behind.

#include <filesystem>

inline int threadsOfThisProcess()
{
	int count = 0;
	for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
		++count;
	return count;
}
