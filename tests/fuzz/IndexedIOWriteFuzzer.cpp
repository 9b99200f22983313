// Drives the scene-cache file store's writer with a program decoded from
// the input: writes of every type, replacements, directories made, entered
// and removed, commits, and reopening in append or write mode. A simple
// in-memory model runs the same program; at every reopen and at the end the
// file must read back exactly as the model says, and every operation the
// model rejects must raise IOException.

#include "FuzzIndexedIOWalk.h"
#include "FuzzTempFile.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace Tamrel;
using FuzzIndexedIOWalk::appendBytes;
using FuzzIndexedIOWalk::appendCount;
using FuzzIndexedIOWalk::check;
using FuzzIndexedIOWalk::expectIOException;

namespace
{

// Reads the program; past the end every byte is zero.
class Program
{
  public:
    Program( const std::uint8_t *data, std::size_t size ) : m_data( data ), m_size( size ) {}
    bool done() const { return m_pos >= m_size; }
    std::uint8_t byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    // Consumes sizeof( T ) program bytes in order. Any bit pattern is possible, NaN included,
    // which is why values are compared later as raw bytes.
    template<typename T>
    T value()
    {
        T result;
        unsigned char bytes[sizeof( T )];
        for( auto &b : bytes )
        {
            b = byte();
        }
        std::memcpy( static_cast<void *>( &result ), bytes, sizeof( T ) );
        return result;
    }
    // One length byte, then that many characters: a length byte of 14 gives 14 % 12 = 2. The text
    // may contain zero bytes, so its size has to travel with it.
    std::string text()
    {
        std::string result( byte() % 12, ' ' );
        for( char &c : result )
        {
            c = static_cast<char>( byte() );
        }
        return result;
    }

  private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

const char *const g_names[] = { "a", "b", "c", "data", "children", "a long name with spaces", "\xff\x01", "0" };

// A few special names and enough plain ones for directories to grow past
// the size where they are looked up through a hash map.
InternedString nameFor( std::uint8_t byte )
{
    // Only 32 names exist, so later steps often hit an earlier entry. Byte 40 gives n = 8 and the
    // name "n8"; byte 39 gives n = 7 and the name "0".
    const unsigned n = byte % 32;
    return n < 8 ? InternedString( g_names[n] ) : InternedString( "n" + std::to_string( n ) );
}

// One name in a model directory. A non-null `directory` marks a subdirectory, whose `description`
// stays empty; otherwise the entry is a value.
struct ModelEntry
{
    InternedString name;
    IndexedIO::DataType type;
    // The value as `FuzzIndexedIOWalk::walk` describes it.
    std::string description;
    // Held by pointer so that a directory keeps its address when the `entries` vector around it
    // reallocates; `parent` and Runner::m_model point at directories.
    std::unique_ptr<struct ModelDirectory> directory;
};

struct ModelDirectory
{
    ModelDirectory *parent = nullptr;
    // Order matters, since descriptions are compared as strings: new entries go at the end,
    // replaced values keep their place and removal closes the gap.
    std::vector<ModelEntry> entries;

    // The result points into `entries`, so it is good only until an entry is added or removed.
    ModelEntry *find( const InternedString &name )
    {
        for( auto &e : entries )
        {
            if( e.name == name )
            {
                return &e;
            }
        }
        return nullptr;
    }
};

// The description `walk` gives of the model: the same stack order.
std::string describe( const ModelDirectory &top )
{
    std::string out;
    // Last in, first out: if the top holds directories a and then b, the contents of b are
    // described before those of a.
    std::vector<const ModelDirectory *> stack{ &top };
    while( !stack.empty() )
    {
        const ModelDirectory *d = stack.back();
        stack.pop_back();
        appendCount( out, d->entries.size() );
        for( const auto &e : d->entries )
        {
            appendCount( out, e.name.size() );
            out += e.name.string();
            out += char( e.type );
            // A directory adds just its name and type here; its contents follow when it is popped.
            if( e.directory )
            {
                stack.push_back( e.directory.get() );
            }
            else
            {
                out += e.description;
            }
        }
    }
    return out;
}

std::string describeFile( const std::string &path )
{
    std::string out;
    FuzzIndexedIOWalk::walk( IndexedIO::create( path, IndexedIO::rootPath, IndexedIO::Read ), nullptr, out );
    return out;
}

// Keeps two cursors, `m_io` in the file and `m_model` in the model, on the same directory. Each
// operation must move or change both, or neither, for later comparisons to mean anything.
class Runner
{
  public:
    // Write mode matches the empty model; the path is reused between inputs, so an earlier input's
    // file may still be there.
    explicit Runner( const std::string &path ) : m_path( path ) { open( IndexedIO::Write ); }

    // Takes a name byte, an operation byte, then the operation's own arguments. The name byte is
    // consumed even when unused: bytes 0, 28 pick the name "a" and then 28 % 16 = 12, a commit.
    void step( Program &p )
    {
        const InternedString name = nameFor( p.byte() );
        switch( p.byte() % 16 )
        {
        case 0:
            scalar<int>( name, p.value<int>(), IndexedIO::Int );
            break;
        case 1:
            scalar<double>( name, p.value<double>(), IndexedIO::Double );
            break;
        case 2:
            scalar<half>( name, p.value<half>(), IndexedIO::Half );
            break;
        case 3:
            array<float>( p, name, IndexedIO::FloatArray );
            break;
        case 4:
            array<std::uint64_t>( p, name, IndexedIO::UInt64Array );
            break;
        case 5:
            array<unsigned char>( p, name, IndexedIO::UCharArray );
            break;
        case 6:
            strings( p, name );
            break;
        case 7:
            bools( p, name );
            break;
        case 8:
        case 9:
            enter( name, p.byte() % 2 );
            break;
        case 10:
            // At the top there is no parent, so the step does nothing.
            if( m_model->parent )
            {
                m_io = m_io->parentDirectory();
                m_model = m_model->parent;
            }
            break;
        case 11:
            remove( name );
            break;
        case 12:
            m_io->commit();
            break;
        case 13:
            // Remainders 1, 2 and 3 append and keep the contents; only 0 starts again from an
            // empty file.
            reopen( p.byte() % 4 ? IndexedIO::Append : IndexedIO::Write );
            break;
        case 14:
            readBack( name );
            break;
        default:
        {
            const std::string text = p.text();
            std::string description;
            appendCount( description, text.size() );
            description += text;
            put( name, IndexedIO::String, description, [&] { m_io->write( name, text ); } );
            break;
        }
        }
    }

    void finish()
    {
        // The model also counts writes made since the last commit, so releasing the handle must
        // leave them in the file before it is read.
        m_io.reset();
        check( describeFile( m_path ) == describe( m_top ) );
    }

  private:
    void open( unsigned mode )
    {
        m_io = IndexedIO::create( m_path, IndexedIO::rootPath, mode );
        m_model = &m_top;
    }

    void reopen( unsigned mode )
    {
        m_io.reset();
        // Compared before the model is cleared and before Write mode discards the old contents.
        check( describeFile( m_path ) == describe( m_top ) );
        if( mode == IndexedIO::Write )
        {
            // This frees every subdirectory, possibly the one `m_model` points at; open() then
            // puts it back on the top.
            m_top.entries.clear();
        }
        open( mode );
    }

    // Writes through `write`, which must fail when a directory holds the name.
    template<typename Write>
    void put( const InternedString &name, IndexedIO::DataType type, const std::string &description, Write &&write )
    {
        ModelEntry *existing = m_model->find( name );
        if( existing && existing->directory )
        {
            expectIOException( write );
            return;
        }
        // Nothing catches an exception here: a write the model accepts has to succeed. The model
        // changes only afterwards.
        write();
        if( existing )
        {
            // A replacement may change the type as well, for example from Int to String.
            existing->type = type;
            existing->description = description;
        }
        else
        {
            m_model->entries.push_back( { name, type, description, nullptr } );
        }
    }

    template<typename T>
    void scalar( const InternedString &name, const T &value, IndexedIO::DataType type )
    {
        std::string description;
        appendBytes( description, &value, 1 );
        put( name, type, description, [&] { m_io->write( name, value ); } );
    }

    template<typename T>
    void array( Program &p, const InternedString &name, IndexedIO::DataType type )
    {
        // Lengths run from 0 to 39, so empty arrays are written too: a length byte of 40 gives
        // none, 45 gives five.
        std::vector<T> values( p.byte() % 40 );
        for( auto &v : values )
        {
            v = p.value<T>();
        }
        std::string description;
        appendCount( description, values.size() );
        appendBytes( description, values.data(), values.size() );
        put( name, type, description, [&] { m_io->write( name, values.data(), values.size() ); } );
    }

    void strings( Program &p, const InternedString &name )
    {
        std::vector<std::string> values( p.byte() % 6 );
        std::string description;
        appendCount( description, values.size() );
        for( auto &v : values )
        {
            v = p.text();
            appendCount( description, v.size() );
            description += v;
        }
        // The same text is stored as either array type. The descriptions are identical, so only
        // the entry's type tells them apart.
        if( p.byte() % 2 )
        {
            std::vector<InternedString> interned( values.begin(), values.end() );
            put( name, IndexedIO::InternedStringArray, description,
                 [&] { m_io->write( name, interned.data(), interned.size() ); } );
        }
        else
        {
            put( name, IndexedIO::StringArray, description,
                 [&] { m_io->write( name, values.data(), values.size() ); } );
        }
    }

    void bools( Program &p, const InternedString &name )
    {
        const std::uint8_t n = p.byte() % 20;
        // Zero selects a single Bool, described without a count; arrays therefore have 1 to 19
        // elements.
        if( n == 0 )
        {
            const bool value = p.byte() % 2;
            put( name, IndexedIO::Bool, value ? "1" : "0", [&] { m_io->write( name, value ); } );
            return;
        }
        // A plain array, because std::vector<bool> packs its bits and has no bool pointer to pass
        // to write().
        std::unique_ptr<bool[]> values( new bool[n] );
        std::string description;
        appendCount( description, n );
        for( unsigned i = 0; i < n; ++i )
        {
            values[i] = p.byte() % 2;
            description += values[i] ? '1' : '0';
        }
        put( name, IndexedIO::BoolArray, description, [&] { m_io->write( name, values.get(), n ); } );
    }

    // Four cases: a value holds the name (refused), it is missing and not to be created (refused),
    // it is missing and created, or the directory exists and is entered whatever `create` says.
    void enter( const InternedString &name, bool create )
    {
        ModelEntry *existing = m_model->find( name );
        if( existing && !existing->directory )
        {
            expectIOException( [&] { m_io->subdirectory( name, IndexedIO::CreateIfMissing ); } );
            expectIOException( [&] { m_io->createSubdirectory( name ); } );
            return;
        }
        if( !existing && !create )
        {
            // A missing directory gives null when that is asked for, and an exception by default.
            check( !m_io->subdirectory( name, IndexedIO::NullIfMissing ) );
            expectIOException( [&] { m_io->subdirectory( name ); } );
            return;
        }
        // createSubdirectory() is also called on directories that exist; the model keeps their
        // entries, so the file must too.
        m_io = create ? m_io->createSubdirectory( name ) : m_io->subdirectory( name );
        if( !existing )
        {
            // Directories carry the type Invalid, which readBack() and describe() compare with
            // what the file reports.
            m_model->entries.push_back(
                { name, IndexedIO::Invalid, std::string(), std::make_unique<ModelDirectory>() } );
            // Taken after push_back, which may have moved the entries.
            existing = &m_model->entries.back();
            existing->directory->parent = m_model;
        }
        m_model = existing->directory.get();
        check( m_io->currentEntryId() == name );
    }

    void remove( const InternedString &name )
    {
        ModelEntry *existing = m_model->find( name );
        if( !existing )
        {
            expectIOException( [&] { m_io->remove( name ); } );
            return;
        }
        // Works for values and for directories, which go with everything below them. The current
        // directory cannot be the one removed, as `name` is looked up inside it.
        m_io->remove( name );
        // The pointer's offset from the start of the vector gives the iterator to erase.
        m_model->entries.erase( m_model->entries.begin() + ( existing - m_model->entries.data() ) );
    }

    // Reads one value back through the writer's own handle.
    void readBack( const InternedString &name )
    {
        ModelEntry *existing = m_model->find( name );
        if( !existing )
        {
            check( !m_io->hasEntry( name ) );
            expectIOException( [&] { m_io->entry( name ); } );
            return;
        }
        // The entry may not have been committed yet; the open handle must still report its latest
        // type and value.
        const IndexedIO::Entry entry = m_io->entry( name );
        check( entry.dataType() == existing->type );
        if( !existing->directory )
        {
            std::string description;
            FuzzIndexedIOWalk::readEntry( *m_io, nullptr, entry, description );
            check( description == existing->description );
        }
    }

    std::string m_path;
    IndexedIOPtr m_io;
    // The root of the model. `m_model` and the `parent` of first-level directories hold its
    // address, so it must stay in place.
    ModelDirectory m_top;
    ModelDirectory *m_model = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput( const std::uint8_t *data, std::size_t size )
{
    static FuzzTempFile g_file( "written.scc" );
    Program program( data, size );
    Runner runner( g_file.path() );
    // At most 300 steps bound the time for one input. A step that runs out of bytes midway
    // completes with zeros, and an empty input still has its empty file checked by finish().
    for( int steps = 0; steps < 300 && !program.done(); ++steps )
    {
        runner.step( program );
    }
    runner.finish();
    return 0;
}
