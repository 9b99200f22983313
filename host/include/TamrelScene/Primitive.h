#ifndef TAMRELSCENE_PRIMITIVE_H
#define TAMRELSCENE_PRIMITIVE_H

#include "Tamrel/Object.h"
#include "Tamrel/RunTimeTyped.h"

#include "TamrelScene/PrimitiveVariable.h"
#include "TamrelScene/TypeIds.h"

#include <Imath/ImathBox.h>

#include <cstddef>
#include <string>

namespace TamrelScene
{

TAMREL_DECLARE_PTR( Primitive )

/// Base of the renderable shapes (meshes, curves, points, spheres): the
/// shape's own members live in the subclasses, its named variables here.
///
/// Saved as the class level "Primitive" holding the directory "variables",
/// with one directory per variable: the int entry "interpolation", the
/// variable's data saved as the object "data" and, for indexed variables,
/// the indices saved as the object "indices". Subclasses save their members
/// in class levels of their own.
class Primitive : public Tamrel::Object
{
  public:
    TAMREL_DECLARE_OBJECT( Primitive, Tamrel::Object )

    ~Primitive() override;

    /// The variables by name, in name order. Copies, comparisons and hashes
    /// include them.
    PrimitiveVariableMap variables;

    /// The number of values a variable of `interpolation` must have on this
    /// primitive (0 for `Invalid`).
    virtual std::size_t variableSize( PrimitiveVariable::Interpolation interpolation ) const = 0;

    /// True when `variable` fits this primitive: it has data, a valid
    /// interpolation and as many values as `variableSize` asks, counting the
    /// indices when it is indexed (then every index must lie within the
    /// data). Constant variables may hold scalar data or a vector of any
    /// length (a single array value); the other interpolations need vector
    /// data.
    bool isPrimitiveVariableValid( const PrimitiveVariable &variable ) const;
    /// True when every variable is valid.
    bool arePrimitiveVariablesValid() const;

    /// The data of variable `name` when it is a `T` (and, unless
    /// `requiredInterpolation` is `Invalid`, has that interpolation); null
    /// otherwise.
    template<typename T>
    T *variableData( const std::string &name,
                     PrimitiveVariable::Interpolation requiredInterpolation = PrimitiveVariable::Invalid );
    template<typename T>
    const T *variableData( const std::string &name,
                           PrimitiveVariable::Interpolation requiredInterpolation = PrimitiveVariable::Invalid ) const;

    /// The box around the primitive, in its own space. By default the box of
    /// the "P" variable (3-float vectors), empty without one.
    virtual Imath::Box3f bound() const;

  protected:
    Primitive();
};

template<typename T>
T *Primitive::variableData( const std::string &name, PrimitiveVariable::Interpolation requiredInterpolation )
{
    return const_cast<T *>( static_cast<const Primitive *>( this )->variableData<T>( name, requiredInterpolation ) );
}

template<typename T>
const T *Primitive::variableData( const std::string &name,
                                  PrimitiveVariable::Interpolation requiredInterpolation ) const
{
    auto it = variables.find( name );
    if( it == variables.end() )
    {
        return nullptr;
    }
    if( requiredInterpolation != PrimitiveVariable::Invalid && it->second.interpolation != requiredInterpolation )
    {
        return nullptr;
    }
    return Tamrel::runTimeCast<const T>( it->second.data.get() );
}

} // namespace TamrelScene

#endif // TAMRELSCENE_PRIMITIVE_H
