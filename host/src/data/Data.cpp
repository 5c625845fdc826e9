/*
 * Holds a data object's name, its component list and its matrix to world. Copying takes the name
 * and the matrix, clones the components and then rebinds those clones to the new owner. The matrix
 * from world is derived as the inverse of the stored matrix, in both directions.
 */
#include <kestrava/data/Data.h>
#include <kestrava/data/DataComponent.h>

#include <Eigen/LU>

namespace Kestrava {

Data::Data()
	: m_components(std::make_unique<DataComponentList>(this))
{
}

Data::Data(const Data& other)
	: SharedUse()
	, m_name(other.m_name)
	, m_components(std::make_unique<DataComponentList>(*other.m_components))
	, m_matrixToWorld(other.m_matrixToWorld)
{
	// the cloned components belong to this object, not to the source
	m_components->setParent(this);
}

Data& Data::operator=(const Data& other)
{
	if (this == &other)
		return *this;
	m_name = other.m_name;
	*m_components = *other.m_components;
	m_components->setParent(this);
	m_matrixToWorld = other.m_matrixToWorld;
	return *this;
}

Data::~Data() = default;

Eigen::Matrix4d Data::matrixFromWorld() const
{
	return m_matrixToWorld.inverse();
}

void Data::setMatrixFromWorld(const Eigen::Matrix4d& m)
{
	// Stored inverted, so matrixFromWorld gives back m up to rounding.
	m_matrixToWorld = m.inverse();
}

}    // namespace Kestrava
