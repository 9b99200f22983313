#ifndef TAMREL_DISPATCH_H
#define TAMREL_DISPATCH_H

#include "Tamrel/Exception.h"
#include "Tamrel/TypedData.h"

#include <type_traits>
#include <utility>

namespace Tamrel
{

namespace Detail
{

// The same pointer, but one whose origin the optimiser cannot see. When
// `dispatch` is inlined where the data was made, GCC otherwise checks the
// casts of every case not taken against the size of the object actually
// allocated and reports out-of-bounds accesses that never happen.
template<typename T>
T *opaquePointer( T *p )
{
#if defined( __GNUC__ )
    asm( "" : "+r"( p ) );
#endif
    return p;
}

} // namespace Detail

/// Calls `functor( static_cast<const Class *>( data ), extra... )` for the
/// class of `data`, chosen by its type id among every typed-data class
/// (scalars, vectors and geometric ones). The functor needs an overload (or
/// a template) for each class and the same result type for all; that result
/// is returned. Any other type id raises `InvalidArgumentException` "Data has
/// unknown type '<id>' / '<name>' ". `data` must not be null.
template<typename Functor, typename... Args>
std::invoke_result_t<Functor, const FloatData *, Args...> dispatch( const Data *data, Functor &&functor,
                                                                    Args &&...extra )
{
    using Result = std::invoke_result_t<Functor, const FloatData *, Args...>;
    data = Detail::opaquePointer( data );
    switch( data->typeId() )
    {
#define TAMREL_DISPATCH_CASE( CLASS )                                                                                  \
    case CLASS##TypeId:                                                                                                \
        return static_cast<Result>( functor( static_cast<const CLASS *>( data ), std::forward<Args>( extra )... ) );
#define TAMREL_DISPATCH_CASES( STEM, TYPE )                                                                            \
    TAMREL_DISPATCH_CASE( STEM##Data )                                                                                 \
    TAMREL_DISPATCH_CASE( STEM##VectorData )
        TAMREL_SIMPLE_TYPEDDATA_ELEMENTS( TAMREL_DISPATCH_CASES )
        TAMREL_GEOMETRIC_TYPEDDATA_ELEMENTS( TAMREL_DISPATCH_CASES )
#undef TAMREL_DISPATCH_CASES
#undef TAMREL_DISPATCH_CASE
    default:
        throw InvalidArgumentException( boost::format( "Data has unknown type '%1%' / '%2%' " ) % data->typeId() %
                                        data->typeName() );
    }
}

/// As above for mutable data: the functor receives `Class *`.
template<typename Functor, typename... Args>
std::invoke_result_t<Functor, FloatData *, Args...> dispatch( Data *data, Functor &&functor, Args &&...extra )
{
    using Result = std::invoke_result_t<Functor, FloatData *, Args...>;
    data = Detail::opaquePointer( data );
    switch( data->typeId() )
    {
#define TAMREL_DISPATCH_CASE( CLASS )                                                                                  \
    case CLASS##TypeId:                                                                                                \
        return static_cast<Result>( functor( static_cast<CLASS *>( data ), std::forward<Args>( extra )... ) );
#define TAMREL_DISPATCH_CASES( STEM, TYPE )                                                                            \
    TAMREL_DISPATCH_CASE( STEM##Data )                                                                                 \
    TAMREL_DISPATCH_CASE( STEM##VectorData )
        TAMREL_SIMPLE_TYPEDDATA_ELEMENTS( TAMREL_DISPATCH_CASES )
        TAMREL_GEOMETRIC_TYPEDDATA_ELEMENTS( TAMREL_DISPATCH_CASES )
#undef TAMREL_DISPATCH_CASES
#undef TAMREL_DISPATCH_CASE
    default:
        throw InvalidArgumentException( boost::format( "Data has unknown type '%1%' / '%2%' " ) % data->typeId() %
                                        data->typeName() );
    }
}

} // namespace Tamrel

#endif // TAMREL_DISPATCH_H
