// Writes the seed corpus of the indexedio fuzz target: small valid files that
// between them hold every entry type, nested and large directories, the
// layout of a scene cache, and a file grown by appending.
//   MakeIndexedIOCorpus OUTPUT_DIRECTORY

#include "Tamrel/IndexedIO.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace Tamrel;

namespace
{

// Each block in main opens one named .scc file in the output directory, fills it through the
// returned handle and lets that handle go at its closing brace, before the next file starts. The
// files share nothing but the directory, so a block can be changed or added without touching the
// others. A file is opened for writing unless a mode is passed, as the appended one does on its
// second opening.
IndexedIOPtr open( const std::string &dir, const char *name, unsigned mode = IndexedIO::Write )
{
    return IndexedIO::create( dir + "/" + name + ".scc", IndexedIO::rootPath, mode );
}

// Stores a under the name and { a, b, a } under the name plus "s": "f" holds 1.5 and "fs" holds
// 1.5, -2, 1.5. Callers spell out T because a literal such as 200 would otherwise deduce as int
// and store a different entry type.
template<typename T>
void scalarAndArray( IndexedIO &io, const char *name, T a, T b )
{
    io.write( std::string( name ), a );
    const T values[] = { a, b, a };
    io.write( std::string( name ) + "s", values, 3 );
}

} // namespace

int main( int argc, char **argv )
{
    if( argc != 2 )
    {
        std::fprintf( stderr, "usage: MakeIndexedIOCorpus OUTPUT_DIRECTORY\n" );
        return 1;
    }
    const std::string dir = argv[1];

    // The handle is a temporary dropped at the end of this statement, so nothing is written into
    // the file.
    open( dir, "empty" );

    {
        IndexedIOPtr io = open( dir, "types" );
        scalarAndArray<float>( *io, "f", 1.5f, -2.0f );
        scalarAndArray<double>( *io, "d", 3.25, -1e300 );
        scalarAndArray<half>( *io, "h", half( 0.5f ), half( -4.0f ) );
        scalarAndArray<int>( *io, "i", -7, 1 << 30 );
        scalarAndArray<unsigned int>( *io, "u", 7u, 0xffffffffu );
        scalarAndArray<char>( *io, "c", 'a', '\0' );
        scalarAndArray<unsigned char>( *io, "uc", 200, 1 );
        scalarAndArray<short>( *io, "s", -300, 300 );
        scalarAndArray<unsigned short>( *io, "us", 60000, 2 );
        // Minus 2 to the power 40 does not fit in 32 bits, so a reader that narrows the value
        // changes it.
        scalarAndArray<std::int64_t>( *io, "i64", -( std::int64_t( 1 ) << 40 ), 5 );
        scalarAndArray<std::uint64_t>( *io, "u64", ~std::uint64_t( 0 ), 6 );
        io->write( "b", true );
        const bool bools[] = { true, false, true };
        io->write( "bs", bools, 3 );
        io->write( "str", std::string( "text" ) );
        const std::string strings[] = { "", "one", "two" };
        io->write( "strs", strings, 3 );
        const InternedString interned[] = { "x", "yy" };
        io->write( "ids", interned, 2 );
        // The count of 0 makes an array entry without elements; the pointer still refers to a real
        // array.
        io->write( "nothing", strings, 0 );
    }

    {
        IndexedIOPtr io = open( dir, "tree" );
        io->directory( { "a", "b", "c", "d" }, IndexedIO::CreateIfMissing )->write( "deep", 1 );
        IndexedIOPtr wide = io->createSubdirectory( "wide" );
        for( int i = 0; i < 20; ++i )
        {
            // Multiples of 3 become directories and the rest values: 7 directories, d0 to d18,
            // mixed with 13 integers.
            if( i % 3 )
            {
                wide->write( "v" + std::to_string( i ), i );
            }
            else
            {
                wide->createSubdirectory( "d" + std::to_string( i ) );
            }
        }
        // Relies on "a" having been made by the deep path above, and leaves it holding both a
        // directory and a value.
        io->subdirectory( "a" )->write( "shallow", 2.0f );
    }

    {
        // The entries a scene-cache reader looks for.
        IndexedIOPtr io = open( dir, "scenecache" );
        io->directory( { "header", "data", "CompoundObject", "data", "members", "maya", "data", "CompoundDataBase",
                         "data", "members", "frameRate", "data" },
                       IndexedIO::CreateIfMissing )
            ->write( "value", 24.0f );
        const double times[] = { 0.0, 0.5, 1.0 };
        io->createSubdirectory( "sampleTimes" )->write( "0", times, 3 );
        IndexedIOPtr variables =
            io->directory( { "root", "children", "box", "object", "0", "data", "Primitive", "data", "variables" },
                           IndexedIO::CreateIfMissing );
        IndexedIOPtr p = variables->createSubdirectory( "P" );
        p->write( "interpolation", 3 );
        // The path is spelled out from the root although the call is made on p; the "data"
        // directory it makes is the one p->subdirectory finds below.
        p->directory(
             { "root", "children", "box", "object", "0", "data", "Primitive", "data", "variables", "P", "data" },
             IndexedIO::CreateIfMissing )
            ->write( "type", std::string( "V3fVectorData" ) );
        // Three points of three components each, stored as 9 plain floats.
        const float points[] = { 0, 0, 0, 1, 0, 0, 1, 1, 0 };
        p->subdirectory( "data" )->write( "value", points, 9 );
    }

    {
        // Appending copies the first version's blocks into the second.
        {
            // The inner scope releases this handle before the same file is opened again for
            // appending.
            IndexedIOPtr io = open( dir, "appended" );
            const int values[] = { 1, 2, 3 };
            io->write( "first", values, 3 );
            io->write( "replaced", std::string( "old" ) );
        }
        IndexedIOPtr io = open( dir, "appended", IndexedIO::Append );
        // Reuses a name from the first session, while "first" is left as it was.
        io->write( "replaced", std::string( "new" ) );
        io->createSubdirectory( "later" )->write( "x", 1.0 );
    }
    return 0;
}
