/*
 * Traverses one store with an explicit stack of source and copy directories, where the copy side
 * may be null. For each directory, walk lists the entries, tests the navigation calls on them and
 * hands stored values to readEntry, which selects by data type and leaves the fixed-size types to
 * numeric. They append to one shared output string in visiting order, so equal descriptions depend
 * on equal listing order as well as equal contents. A failed check ends the process at once, while
 * an accepted IOException leaves walk with the output and the copy only partly filled.
 */
#ifndef TAMREL_FUZZINDEXEDIOWALK_H
#define TAMREL_FUZZINDEXEDIOWALK_H

// Walks a whole store for the fuzz targets: reads every entry with its own
// type and checks that wrong reads raise IOException, describing everything
// read in a canonical byte string so that two stores can be compared.

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace FuzzIndexedIOWalk
{

using namespace Tamrel;

// A broken expectation: stops the run so that libFuzzer saves the input.
inline void check( bool condition )
{
    // Unlike assert, this stays active in builds that define NDEBUG.
    if( !condition )
    {
        __builtin_trap();
    }
}

// Copies the object representation, so comparison is by bits: NaNs with identical bits match,
// while 0.0 and -0.0 differ. The bytes are in host order, and T has to be a plain type without
// pointers or padding.
template<typename T>
inline void appendBytes( std::string &out, const T *values, std::size_t count )
{
    out.append( reinterpret_cast<const char *>( values ), count * sizeof( T ) );
}

// Fixed at eight bytes whatever the width of size_t. Writing a length before variable-sized data
// keeps boundaries distinct: without it the strings "ab", "c" and "a", "bc" would both append
// "abc".
inline void appendCount( std::string &out, std::uint64_t n )
{
    appendBytes( out, &n, 1 );
}

template<typename F>
inline void expectIOException( F &&f )
{
    // Stays false if f returns normally, which then traps below. An exception of another type is
    // not caught here and passes on to the caller.
    bool raised = false;
    try
    {
        f();
    }
    catch( const IOException & )
    {
        raised = true;
    }
    check( raised );
}

// Handles the scalar and the array form of T. The correct read goes first and is described, then
// mismatched reads must be refused, and only then is the value written to dst, if there is one.
template<typename T>
inline void numeric( const IndexedIO &src, IndexedIO *dst, const IndexedIO::Entry &entry, std::string &out )
{
    const auto &name = entry.id();
    if( entry.isArray() )
    {
        std::vector<T> values;
        src.readArray( name, values );
        appendCount( out, values.size() );
        appendBytes( out, values.data(), values.size() );
        // One element more than is stored: an array of 3 is requested as 4, an empty one as 1. The
        // buffer really has that size, so a read that wrongly succeeds reaches the trap without
        // overrunning memory.
        std::vector<T> wrong( values.size() + 1 );
        expectIOException( [&] { src.read( name, wrong.data(), wrong.size() ); } );
        // An array must not be readable as a scalar, even when it holds exactly one element.
        T scalar;
        expectIOException( [&] { src.read( name, scalar ); } );
        if( dst )
        {
            dst->write( name, values.data(), values.size() );
        }
    }
    else
    {
        T value;
        src.read( name, value );
        appendBytes( out, &value, 1 );
        // The reverse case: a scalar is not interchangeable with an array of length 1.
        T one[1];
        expectIOException( [&] { src.read( name, one, 1 ); } );
        if( dst )
        {
            dst->write( name, value );
        }
    }
}

inline void readEntry( const IndexedIO &src, IndexedIO *dst, const IndexedIO::Entry &entry, std::string &out )
{
    const auto &name = entry.id();
    switch( entry.dataType() )
    {
    case IndexedIO::Float:
    case IndexedIO::FloatArray:
        return numeric<float>( src, dst, entry, out );
    case IndexedIO::Double:
    case IndexedIO::DoubleArray:
        return numeric<double>( src, dst, entry, out );
    case IndexedIO::Int:
    case IndexedIO::IntArray:
        return numeric<int>( src, dst, entry, out );
    case IndexedIO::UInt:
    case IndexedIO::UIntArray:
        return numeric<unsigned int>( src, dst, entry, out );
    case IndexedIO::Char:
    case IndexedIO::CharArray:
        return numeric<char>( src, dst, entry, out );
    case IndexedIO::UChar:
    case IndexedIO::UCharArray:
        return numeric<unsigned char>( src, dst, entry, out );
    case IndexedIO::Half:
    case IndexedIO::HalfArray:
        return numeric<half>( src, dst, entry, out );
    case IndexedIO::Short:
    case IndexedIO::ShortArray:
        return numeric<short>( src, dst, entry, out );
    case IndexedIO::UShort:
    case IndexedIO::UShortArray:
        return numeric<unsigned short>( src, dst, entry, out );
    case IndexedIO::Int64:
    case IndexedIO::Int64Array:
        return numeric<std::int64_t>( src, dst, entry, out );
    case IndexedIO::UInt64:
    case IndexedIO::UInt64Array:
        return numeric<std::uint64_t>( src, dst, entry, out );
    case IndexedIO::String:
    {
        std::string value;
        src.read( name, value );
        appendCount( out, value.size() );
        out += value;
        // A single string must likewise be refused as an array of one.
        std::vector<std::string> wrong( 1 );
        expectIOException( [&] { src.read( name, wrong.data(), 1 ); } );
        if( dst )
        {
            dst->write( name, value );
        }
        return;
    }
    case IndexedIO::StringArray:
    {
        std::vector<std::string> values;
        src.readArray( name, values );
        appendCount( out, values.size() );
        for( const auto &v : values )
        {
            appendCount( out, v.size() );
            out += v;
        }
        // The length is right here, so only the element type can be the reason for refusal. This
        // holds for an empty array too, where the request is for 0 elements.
        std::vector<InternedString> wrong( values.size() );
        expectIOException( [&] { src.read( name, wrong.data(), wrong.size() ); } );
        if( dst )
        {
            dst->write( name, values.data(), values.size() );
        }
        return;
    }
    case IndexedIO::InternedStringArray:
    {
        std::vector<InternedString> values;
        src.readArray( name, values );
        appendCount( out, values.size() );
        for( const auto &v : values )
        {
            appendCount( out, v.size() );
            out += v.string();
        }
        // Mirrors the previous case with the two string types swapped. Both append the same byte
        // form, and the type byte that walk writes beforehand tells them apart.
        std::vector<std::string> wrong( values.size() );
        expectIOException( [&] { src.read( name, wrong.data(), wrong.size() ); } );
        if( dst )
        {
            dst->write( name, values.data(), values.size() );
        }
        return;
    }
    case IndexedIO::Bool:
    {
        bool value;
        src.read( name, value );
        out += value ? '1' : '0';
        if( dst )
        {
            dst->write( name, value );
        }
        return;
    }
    case IndexedIO::BoolArray:
    {
        const std::uint64_t n = entry.arrayLength();
        // std::vector<bool> has no contiguous bool storage to read into, hence the plain array.
        // The extra element gives the overlong read below room for n + 1 values.
        std::unique_ptr<bool[]> values( new bool[n + 1] );
        src.read( name, values.get(), n );
        appendCount( out, n );
        for( std::uint64_t i = 0; i < n; ++i )
        {
            out += values[i] ? '1' : '0';
        }
        // The copy is written from this same buffer afterwards, so the refused read must leave the
        // first n values as they were.
        expectIOException( [&] { src.read( name, values.get(), n + 1 ); } );
        if( dst )
        {
            dst->write( name, values.get(), n );
        }
        return;
    }
    case IndexedIO::Invalid:
        break;
    }
    // Reached for Invalid or a value outside the enumeration, since the other cases return. It
    // traps rather than throws, so the caller cannot mistake it for an acceptable read failure.
    check( false );
}

// Whether reading a value of this type may fail in a file that opened: the
// index is checked whole at open, but string and bool arrays are checked
// element by element when read.
inline bool checkedWhenRead( IndexedIO::DataType type )
{
    return type == IndexedIO::StringArray || type == IndexedIO::InternedStringArray || type == IndexedIO::BoolArray;
}

// Describes everything below `top` in `out`, copying it into `copy` when
// given. Iterative, since the tree may be as deep as the input allows.
// Only the reads of values checked when read (and the entry of a string
// array whose count leaves its block unused) may raise IOException; any
// other failure once the store is open is a finding.
inline void walk( const IndexedIOPtr &top, const IndexedIOPtr &copy, std::string &out )
{
    std::vector<std::pair<IndexedIOPtr, IndexedIOPtr>> stack{ { top, copy } };
    while( !stack.empty() )
    {
        // Both pointers are copied before pop_back destroys the pair, which keeps the directories
        // alive while new pairs are pushed.
        const IndexedIOPtr src = stack.back().first;
        const IndexedIOPtr dst = stack.back().second;
        stack.pop_back();
        // Set just before an acceptable exception is rethrown. The outer handler sees only an
        // IOException and needs this flag to know whether it came from a permitted place.
        bool valueFailed = false;
        try
        {
            IndexedIO::EntryPath path;
            src->path( path );

            IndexedIO::EntryIDList names, directories, files;
            src->entryIds( names );
            src->entryIds( directories, IndexedIO::Directory );
            src->entryIds( files, IndexedIO::File );
            // The two filters must split the listing: 5 names with 2 directories leave exactly 3
            // files.
            check( directories.size() + files.size() == names.size() );
            appendCount( out, names.size() );
            for( const auto &name : names )
            {
                check( src->hasEntry( name ) );
                IndexedIO::Entry entry;
                try
                {
                    entry = src->entry( name );
                }
                catch( const IOException & )
                {
                    // A string array that holds no strings yet has bytes is
                    // refused as soon as its entry is asked for.
                    valueFailed = true;
                    throw;
                }
                check( entry.id() == name );
                appendCount( out, name.size() );
                out += name.string();
                out += char( entry.dataType() );
                if( entry.entryType() == IndexedIO::Directory )
                {
                    check( entry.dataType() == IndexedIO::Invalid );
                    IndexedIOPtr sub = src->subdirectory( name );
                    IndexedIO::EntryPath subPath;
                    sub->path( subPath );
                    // The child path is the parent path plus its own name, so a parent at depth 2
                    // gives a child at depth 3.
                    check( subPath.size() == path.size() + 1 && subPath.back() == name );
                    check( sub->currentEntryId() == name );
                    IndexedIO::EntryPath parentPath;
                    sub->parentDirectory()->path( parentPath );
                    check( parentPath == path );
                    check( src->directory( subPath )->currentEntryId() == name );
                    int notAValue;
                    expectIOException( [&] { src->read( name, notAValue ); } );
                    // The subdirectory is created in the copy now and filled when its pair is
                    // popped. A null dst is passed down as null, so the whole subtree is then
                    // described without copying.
                    stack.emplace_back( sub, dst ? dst->createSubdirectory( name ) : IndexedIOPtr() );
                }
                else
                {
                    // A value entry is no directory: the default lookup must raise, while
                    // NullIfMissing must answer with null.
                    expectIOException( [&] { src->subdirectory( name ); } );
                    check( !src->subdirectory( name, IndexedIO::NullIfMissing ) );
                    try
                    {
                        readEntry( *src, dst.get(), entry, out );
                    }
                    catch( const IOException & )
                    {
                        // For a type such as Float this stays false, so the rethrown exception
                        // traps in the outer handler. For a BoolArray it becomes true and the
                        // exception reaches the caller of walk.
                        valueFailed = checkedWhenRead( entry.dataType() );
                        throw;
                    }
                }
            }
        }
        catch( const IOException & )
        {
            check( valueFailed );
            throw;
        }
    }
}

} // namespace FuzzIndexedIOWalk

#endif // TAMREL_FUZZINDEXEDIOWALK_H
