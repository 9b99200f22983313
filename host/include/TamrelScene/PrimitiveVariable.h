#ifndef TAMRELSCENE_PRIMITIVEVARIABLE_H
#define TAMRELSCENE_PRIMITIVEVARIABLE_H

#include "Tamrel/Data.h"
#include "Tamrel/TypedData.h"

#include <map>
#include <string>

namespace TamrelScene
{

/// One named value of a primitive: data and how it is spread over the
/// primitive's parts. With `indices`, element i of the variable is
/// `data[indices[i]]`, so repeated values are stored once.
struct PrimitiveVariable
{
    /// How many values a variable has and what they attach to (the counts
    /// per primitive class are given by `Primitive::variableSize`).
    enum Interpolation
    {
        Invalid = 0,
        /// One value for the whole primitive.
        Constant = 1,
        /// One value per face (mesh) or curve.
        Uniform = 2,
        /// One value per vertex, interpolated by the primitive's own scheme.
        Vertex = 3,
        /// One value per vertex (per segment end for curves), interpolated
        /// linearly.
        Varying = 4,
        /// One value per face corner (mesh).
        FaceVarying = 5,
    };

    PrimitiveVariable() = default;
    PrimitiveVariable( Interpolation interpolation, Tamrel::DataPtr data );
    PrimitiveVariable( Interpolation interpolation, Tamrel::DataPtr data, Tamrel::IntVectorDataPtr indices );

    /// Equal interpolations, data and indices, compared by value.
    bool operator==( const PrimitiveVariable &other ) const;
    bool operator!=( const PrimitiveVariable &other ) const { return !( *this == other ); }

    /// The data with the indices applied: a new vector with one element per
    /// index. Without indices, `data` itself (not a copy). Throws
    /// `Tamrel::InvalidArgumentException` when an index lies outside the data
    /// or indexed data is not a vector.
    Tamrel::DataPtr expandedData() const;

    Interpolation interpolation = Invalid;
    Tamrel::DataPtr data;
    /// Null when the variable is not indexed.
    Tamrel::IntVectorDataPtr indices;
};

/// Variables by name, in name order: the variables of a primitive and what
/// `SceneInterface::readObjectPrimitiveVariables` returns.
using PrimitiveVariableMap = std::map<std::string, PrimitiveVariable>;

} // namespace TamrelScene

#endif // TAMRELSCENE_PRIMITIVEVARIABLE_H
