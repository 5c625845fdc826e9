// Requests the scratch memory cannot meet are refused, not met with a block
// too small for them.

#include <kestrava/algorithms/parallel/Scratch.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>

using namespace Kestrava;

namespace {

constexpr size_t kMost = std::numeric_limits<size_t>::max();

class ScratchRefusal : public ::testing::TestWithParam<size_t>
{
};

}    // namespace

TEST_P(ScratchRefusal, ARequestNoBlockCanHoldThrowsBadAlloc)
{
	// rounding such a size up to the pool's steps wraps it round to a few bytes
	EXPECT_THROW(Scratch::take(GetParam()), std::bad_alloc);
	Scratch::Pool pool(size_t(1) << 30);
	EXPECT_THROW(pool.take(GetParam()), std::bad_alloc);
	EXPECT_THROW(Scratch::uninitialized<uint64_t>(GetParam() / 8 + 1), std::bad_alloc);
}

INSTANTIATE_TEST_SUITE_P(NearTheLargestSize, ScratchRefusal,
						 ::testing::Values(kMost, kMost - 63, kMost - 4095, kMost - (size_t(1) << 40),
										   kMost - (size_t(1) << 57) + 2, kMost / 2 + 1));

TEST(Scratch, APoolHandsBackTheBlockItWasGivenForARequestThatFits)
{
	Scratch::Pool pool(size_t(64) << 20);
	const size_t bytes = size_t(3) << 20;
	void* first = pool.take(bytes);
	static_cast<uint8_t*>(first)[bytes - 1] = 1;
	pool.give(first);
	EXPECT_GE(pool.keptBytes(), bytes);
	void* again = pool.take(bytes - 4096);
	EXPECT_EQ(again, first);
	EXPECT_EQ(pool.keptBytes(), 0u);
	// the global scratch does not hand out what this pool keeps
	pool.give(again);
	void* other = Scratch::take(bytes);
	EXPECT_NE(other, again);
	Scratch::give(other, bytes);
}
