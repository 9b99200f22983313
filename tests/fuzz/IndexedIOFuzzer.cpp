// Feeds arbitrary bytes to the scene-cache file store as a file, walks every
// directory and reads every entry with its own type and with wrong ones.
// Whatever the bytes, the store may only answer or raise IOException.
//
// When a file reads completely, its contents are copied into a new file
// through the writer and read back: both reads must agree exactly, which
// checks the writer on every tree the fuzzer finds.

#include "FuzzIndexedIOWalk.h"
#include "FuzzTempFile.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"

#include <cstdint>
#include <string>

using namespace Tamrel;
using FuzzIndexedIOWalk::check;
using FuzzIndexedIOWalk::walk;

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data, std::size_t size )
{
    static FuzzTempFile g_input( "input.scc" );
    static FuzzTempFile g_copy( "copy.scc" );
    g_input.write( data, size );

    std::string original;
    try
    {
        IndexedIOPtr top = IndexedIO::create( g_input.path(), IndexedIO::rootPath, IndexedIO::Read );
        walk( top, nullptr, original );
    }
    catch( const IOException & )
    {
        // The expected answer to a malformed file.
        return 0;
    }

    // The whole file was readable: copy it and compare. Failures here are
    // findings, so nothing is caught.
    std::string copied;
    {
        IndexedIOPtr top = IndexedIO::create( g_input.path(), IndexedIO::rootPath, IndexedIO::Read );
        IndexedIOPtr copy = IndexedIO::create( g_copy.path(), IndexedIO::rootPath, IndexedIO::Write );
        walk( top, copy, copied );
        copy->commit();
    }
    check( copied == original );
    std::string reread;
    walk( IndexedIO::create( g_copy.path(), IndexedIO::rootPath, IndexedIO::Read ), nullptr, reread );
    check( reread == original );
    return 0;
}
