/*
 * Checks how items are moved out of containers. Container::extractIf splits a vector in place.
 * OwningDataList's extractAll, extractFirst and the image variants move items out by type, by kind
 * and by modality, and the items left behind keep their order. Each test builds a fresh list
 * through the small helpers, so the tests share no state.
 */
#include <kestrava/data/DataList.h>
#include <kestrava/data/Mesh.h>
#include <kestrava/data/PointCloud.h>
#include <kestrava/data/SharedImageSet.h>

#include <gtest/gtest.h>

using namespace Kestrava;

namespace {

/// A mesh of another kind, to test the kind filter.
class VolumeMesh : public Mesh
{
public:
	// Reports the Volume kind while still being a Mesh type. A filter on Data::Mesh therefore
	// passes it over, but a type-only extraction with Data::Any takes it.
	Kind kind() const override { return Data::Volume; }
};

// Sets the name and hands the same pointer back, so a new item can be named inside a single add
// call.
std::unique_ptr<Data> named(std::unique_ptr<Data> d, const std::string& name)
{
	d->setName(name);
	return d;
}

std::vector<std::string> names(OwningDataList& list)
{
	std::vector<std::string> out;
	// Null entries are listed as "null", so a test can see that a null left in the list stays
	// where it was.
	for (auto& d : list.items())
		out.push_back(d ? d->name() : "null");
	return out;
}

/// [M1, S, M2]
OwningDataList meshSetMesh()
{
	// Two meshes sit around one image set, so the tests can see that extraction skips the item in
	// the middle and keeps the order.
	OwningDataList list;
	list.add(named(std::make_unique<Mesh>(), "M1"));
	list.add(named(std::make_unique<SharedImageSet>(), "S"));
	list.add(named(std::make_unique<Mesh>(), "M2"));
	return list;
}

}    // namespace

TEST(Container, ExtractIfIsAStablePartition)
{
	std::vector<int> v{1, 2, 3, 4, 5, 6, 7};
	// The predicate matches 2, 4 and 6. They come out in their original order, and the odd numbers
	// stay behind, also in order.
	std::vector<int> even = Container::extractIf(v, [](int x) { return x % 2 == 0; });
	EXPECT_EQ(even, (std::vector<int>{2, 4, 6}));
	EXPECT_EQ(v, (std::vector<int>{1, 3, 5, 7}));
	// A predicate that matches nothing returns an empty vector and leaves all four items in place.
	EXPECT_TRUE(Container::extractIf(v, [](int) { return false; }).empty());
	EXPECT_EQ(v.size(), 4u);
}

TEST(OwningDataList, ExtractAllTakesEveryMatchInOrder)
{
	OwningDataList list = meshSetMesh();
	std::vector<std::unique_ptr<Mesh>> meshes = list.extractAll<Mesh>(Data::Any);
	ASSERT_EQ(meshes.size(), 2u);
	EXPECT_EQ(meshes[0]->name(), "M1");
	EXPECT_EQ(meshes[1]->name(), "M2");
	EXPECT_EQ(names(list), std::vector<std::string>{"S"});
}

TEST(OwningDataList, ExtractFirstTakesOneAndKeepsTheRestInOrder)
{
	OwningDataList list = meshSetMesh();
	std::unique_ptr<Mesh> first = list.extractFirst<Mesh>(Data::Any);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->name(), "M1");
	EXPECT_EQ(names(list), (std::vector<std::string>{"S", "M2"}));

	// The list holds no PointCloud, so extractFirst gives null and removes nothing.
	EXPECT_EQ(list.extractFirst<PointCloud>(Data::Any), nullptr);
	EXPECT_EQ(list.size(), 2);
}

TEST(OwningDataList, KindFilterAndSubclasses)
{
	OwningDataList list;
	list.add(named(std::make_unique<VolumeMesh>(), "V"));
	// add accepts a null entry, and every extraction below must skip it.
	list.add(nullptr);
	list.add(named(std::make_unique<Mesh>(), "M"));

	// with a kind, a mesh of another kind stays
	std::vector<std::unique_ptr<Mesh>> plain = list.extractAll<Mesh>(Data::Mesh);
	ASSERT_EQ(plain.size(), 1u);
	EXPECT_EQ(plain[0]->name(), "M");

	// without a kind, the subclass is selected as a Mesh; the null never is
	std::unique_ptr<Mesh> any = list.extractFirst<Mesh>(Data::Any);
	ASSERT_NE(any, nullptr);
	EXPECT_EQ(any->name(), "V");
	EXPECT_EQ(names(list), std::vector<std::string>{"null"});
	// Once V is gone, only the null remains, and even the base type Data selects nothing from it.
	EXPECT_TRUE(list.extractAll<Data>(Data::Any).empty());
}

TEST(OwningDataList, ImageExtractionFiltersByModality)
{
	OwningDataList list;
	auto depth = std::make_unique<SharedImageSet>();
	depth->setModality(Data::Depth);
	depth->setName("depth");
	list.add(std::move(depth));
	list.add(named(std::make_unique<PointCloud>(), "cloud"));
	list.add(named(std::make_unique<SharedImageSet>(), "plain"));

	// With Data::Undefined as the modality, the Depth image set is taken. The point cloud is not
	// an image, so the first match is "depth".
	auto first = list.extractFirstImage(Data::Any, Data::Undefined);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(first->name(), "depth");

	list.add(named(std::make_unique<SharedImageSet>(), "plain2"));
	// The image sets left have no Depth modality, so nothing is taken and the list stays as it
	// was.
	EXPECT_TRUE(list.extractAllImages(Data::ImageSet, Data::Depth).empty());
	auto all = list.extractAllImages(Data::ImageSet, Data::Undefined);
	ASSERT_EQ(all.size(), 2u);
	EXPECT_EQ(all[1]->name(), "plain2");
	EXPECT_EQ(names(list), std::vector<std::string>{"cloud"});
}
