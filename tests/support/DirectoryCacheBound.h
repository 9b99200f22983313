#ifndef TAMREL_DIRECTORYCACHEBOUND_H
#define TAMREL_DIRECTORYCACHEBOUND_H

// The bound of the stores' cache of decoded directories, set for one test and
// the default put back after it, so that tests of eviction have a cache
// smaller than their fixture whatever the default is.

#include "Tamrel/FileIndexedIO.h"

#include <cstddef>

namespace TestSupport
{

/// Sets the bound of every store's cache of decoded directories while it
/// lives, and puts the default back when it goes.
class DirectoryCacheBound
{
  public:
    /// Sets the bound to `bytes`.
    explicit DirectoryCacheBound( std::size_t bytes ) { Tamrel::FileIndexedIO::setDirectoryCacheBytes( bytes ); }
    /// Puts the default bound back.
    ~DirectoryCacheBound()
    {
        Tamrel::FileIndexedIO::setDirectoryCacheBytes( Tamrel::FileIndexedIO::g_defaultDirectoryCacheBytes );
    }
    DirectoryCacheBound( const DirectoryCacheBound & ) = delete;
    DirectoryCacheBound &operator=( const DirectoryCacheBound & ) = delete;
};

/// A bound below the decoded directories of the tests' larger fixtures
/// (some 100,000 small directories), which those tests read through
/// evictions.
constexpr std::size_t g_smallDirectoryCacheBytes = std::size_t( 16 ) << 20;

} // namespace TestSupport

#endif // TAMREL_DIRECTORYCACHEBOUND_H
