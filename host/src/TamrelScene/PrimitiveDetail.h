#ifndef TAMRELSCENE_PRIMITIVEDETAIL_H
#define TAMRELSCENE_PRIMITIVEDETAIL_H

// Helpers shared by the primitive classes of this library; not installed.

#include "Tamrel/Dispatch.h"
#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include <boost/format.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace TamrelScene
{

namespace Detail
{

struct VectorSize
{
    template<typename T>
    std::optional<std::size_t> operator()( const Tamrel::TypedData<std::vector<T>> *data ) const
    {
        return data->readable().size();
    }
    template<typename T>
    std::optional<std::size_t> operator()( const Tamrel::TypedData<T> * ) const
    {
        return std::nullopt;
    }
};

/// The number of elements of vector data; none for scalar data and for
/// data the typed-data dispatch does not know (compound data).
inline std::optional<std::size_t> vectorSize( const Tamrel::Data *data )
{
    if( !data )
    {
        return std::nullopt;
    }
    try
    {
        return Tamrel::dispatch( data, VectorSize() );
    }
    catch( const Tamrel::InvalidArgumentException & )
    {
        return std::nullopt;
    }
}

/// Reads the int array `name` of `directory`, or raises `IOException`
/// naming the class that wanted it.
inline std::vector<int> readIntArray( const Tamrel::IndexedIO *directory, const char *name, const char *className )
{
    if( !directory->hasEntry( name ) )
    {
        throw Tamrel::IOException( boost::format( "%1% : missing entry \"%2%\"" ) % className % name );
    }
    std::vector<int> result;
    directory->readArray( name, result );
    return result;
}

/// Writes `values` as the int array `name`.
inline void writeIntArray( Tamrel::IndexedIO *directory, const char *name, const std::vector<int> &values )
{
    directory->write( name, values.data(), values.size() );
}

} // namespace Detail

} // namespace TamrelScene

#endif // TAMRELSCENE_PRIMITIVEDETAIL_H
