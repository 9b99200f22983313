#ifndef TAMREL_TESTS_MAKEVALUE_H
#define TAMREL_TESTS_MAKEVALUE_H

#include <boost/intrusive_ptr.hpp>

#include <utility>

namespace TestSupport
{

/// A value for the scene write calls, which take plain pointers and leave
/// the ownership with the caller: holding it here keeps it alive (and
/// freed) as the tests expect.
template<typename T, typename... Args>
boost::intrusive_ptr<T> make( Args &&...args )
{
    return boost::intrusive_ptr<T>( new T( std::forward<Args>( args )... ) );
}

} // namespace TestSupport

#endif // TAMREL_TESTS_MAKEVALUE_H
