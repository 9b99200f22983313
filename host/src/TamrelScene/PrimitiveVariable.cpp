/*
 * Pairs a value with its interpolation and optional indices, compares such pairs by content, and
 * expands indexed data into plain data. Expansion goes through the typed-data dispatch to
 * `Expander`, whose vector overload gathers the elements and whose scalar overload throws. The
 * gather reads without a check per element, so the range check over all the indices has to come
 * before it.
 */
#include "TamrelScene/PrimitiveVariable.h"

#include "PrimitiveDetail.h"

#include "Tamrel/Dispatch.h"
#include "Tamrel/Exception.h"

#include <boost/format.hpp>

#include <algorithm>
#include <utility>

using namespace TamrelScene;

PrimitiveVariable::PrimitiveVariable( Interpolation i, Tamrel::DataPtr d ) : interpolation( i ), data( std::move( d ) )
{
}

PrimitiveVariable::PrimitiveVariable( Interpolation i, Tamrel::DataPtr d, Tamrel::IntVectorDataPtr ind )
    : interpolation( i ), data( std::move( d ) ), indices( std::move( ind ) )
{
}

namespace
{

// Two nulls are equal, and a null differs from any object. Other pairs are compared by content, so
// separately allocated copies match.
bool equalObjects( const Tamrel::Object *a, const Tamrel::Object *b )
{
    if( a == b )
    {
        return true;
    }
    return a && b && a->isEqualTo( b );
}

} // namespace

bool PrimitiveVariable::operator==( const PrimitiveVariable &other ) const
{
    return interpolation == other.interpolation && equalObjects( data.get(), other.data.get() ) &&
           equalObjects( indices.get(), other.indices.get() );
}

namespace
{

// Builds the expanded copy of indexed vector data; scalars cannot be
// indexed.
struct Expander
{
    const std::vector<int> &indices;

    // With the source {a, b, c} and the indices {2, 0, 2} the result is {c, a, c}. Empty indices
    // pass the range check and give an empty vector.
    template<typename T>
    Tamrel::DataPtr operator()( const Tamrel::TypedData<std::vector<T>> *data ) const
    {
        using VectorData = Tamrel::TypedData<std::vector<T>>;
        const std::vector<T> &source = data->readable();
        // Made through the registry so that geometric data keeps its class.
        Tamrel::DataPtr result = Tamrel::runTimeCast<Tamrel::Data>( Tamrel::Object::create( data->typeId() ) );
        if( !result )
        {
            throw Tamrel::InvalidArgumentException(
                boost::format( "PrimitiveVariable : cannot create data of type %1%" ) % data->typeName() );
        }
        const std::size_t size = source.size();
        // The range first, by a reduction that vectorises, then a plain
        // gather that needs no check per element.
        if( !Detail::intRange( indices ).within( size ) )
        {
            // Searched for only on failure, to name the first offending index. `intRange` has
            // already shown that there is one, so the result can be dereferenced.
            const auto index =
                std::find_if( indices.begin(), indices.end(),
                              [size]( int i ) { return i < 0 || static_cast<std::size_t>( i ) >= size; } );
            throw Tamrel::InvalidArgumentException(
                boost::format( "PrimitiveVariable : index %1% out of range for %2% of %3% elements" ) % *index %
                data->typeName() % size );
        }
        std::vector<T> &target = static_cast<VectorData *>( result.get() )->writable();
        target.reserve( indices.size() );
        for( const int index : indices )
        {
            target.push_back( source[static_cast<std::size_t>( index )] );
        }
        Tamrel::setGeometricInterpretation( result.get(), Tamrel::getGeometricInterpretation( data ) );
        return result;
    }

    template<typename T>
    Tamrel::DataPtr operator()( const Tamrel::TypedData<T> *data ) const
    {
        throw Tamrel::InvalidArgumentException(
            boost::format( "PrimitiveVariable : indexed data must be a vector, not %1%" ) % data->typeName() );
    }
};

} // namespace

// Without indices this returns the held pointer itself, not a copy, so a change made through the
// result shows in this variable too.
Tamrel::DataPtr PrimitiveVariable::expandedData() const
{
    if( !indices || !data )
    {
        return data;
    }
    return Tamrel::dispatch( data.get(), Expander{ indices->readable() } );
}
