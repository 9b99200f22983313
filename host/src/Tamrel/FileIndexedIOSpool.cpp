/*
 * Keeps one stream of record bytes split in two: the temporary file holds those before
 * `m_flushed`, the memory buffer those from there on. `append` adds to the buffer and flushes it
 * once it is large enough. A flush moves the whole buffer, so a record lies entirely on one side
 * and `read` picks the side by the offset alone. `forEachRecord` flushes first, then walks the
 * file back from its end by the size stored after each record.
 */
#include "FileIndexedIOSpool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace Tamrel
{

namespace FileIndexedIOSpool
{

using namespace FileIndexedIOFormat;

namespace
{

// Records are gathered into writes of about this size.
const std::size_t g_bufferSize = 1 << 20;

} // namespace

void Spool::ensure()
{
    if( m_file.valid() )
    {
        return;
    }
    // Unlinked at once: it lives as long as its descriptor.
    static std::atomic<unsigned> g_counter{ 0 };
    for( int attempt = 0;; ++attempt )
    {
        const std::string name = m_fileName + ".tmp." + std::to_string( ::getpid() ) + ".spool." +
                                 std::to_string( g_counter.fetch_add( 1 ) );
        const int fd = ::open( name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600 );
        if( fd >= 0 )
        {
            ::unlink( name.c_str() );
            m_file.reset( fd );
            break;
        }
        // Only a name already taken is worth another try, with the next counter value; any other
        // error ends the loop at once.
        if( errno != EEXIST || attempt > 100 )
        {
            throw IOException( boost::format( "FileIndexedIO: cannot create a file next to \"%1%\": %2%" ) %
                               m_fileName % errnoText( errno ) );
        }
    }
    m_buffer.reserve( g_bufferSize + 4096 );
}

Spool::Record Spool::append( const std::function<void( std::vector<unsigned char> & )> &encode )
{
    ensure();
    Record result;
    // Offsets count from the start of the spool, flushed or not. In an empty spool a record of 21
    // bytes gets offset 0 and size 21; its stored size, not counted in `size`, takes bytes 21 to
    // 28, and the next record starts at 29.
    result.offset = m_flushed + m_buffer.size();
    encode( m_buffer );
    result.size = m_flushed + m_buffer.size() - result.offset;
    RecordWriter( m_buffer ).value<std::uint64_t>( result.size );
    result.number = m_numRecords++;
    if( m_buffer.size() >= g_bufferSize )
    {
        try
        {
            flush();
        }
        catch( const std::exception & )
        {
            // The records stay in the buffer, whole, and are read from
            // there; commit flushes it again and reports a failure.
        }
    }
    return result;
}

void Spool::flush()
{
    if( m_buffer.empty() )
    {
        return;
    }
    // If this throws, `m_flushed` and the buffer are unchanged, so the next flush writes the same
    // bytes at the same offset.
    writeExactly( m_file.get(), m_buffer.data(), m_buffer.size(), m_flushed, m_fileName );
    m_flushed += m_buffer.size();
    m_buffer.clear();
}

void Spool::read( std::uint64_t offset, std::uint64_t size, std::vector<unsigned char> &bytes ) const
{
    bytes.resize( static_cast<std::size_t>( size ) );
    if( offset >= m_flushed )
    {
        // Records are buffered whole.
        std::memcpy( bytes.data(), m_buffer.data() + ( offset - m_flushed ), bytes.size() );
    }
    else
    {
        readExactly( m_file.get(), bytes.data(), size, offset, m_fileName );
    }
}

void Spool::forEachRecord( const std::function<bool( std::uint64_t )> &live,
                           const std::function<void( std::uint64_t, const std::vector<unsigned char> & )> &visit )
{
    if( !m_file.valid() )
    {
        return;
    }
    // `readBack` below reads the file alone, so no record may remain in the buffer.
    flush();
    std::vector<unsigned char> buffer;
    std::uint64_t bufferBegin = m_flushed;
    std::vector<unsigned char> record;
    std::uint64_t end = m_flushed;
    auto readBack = [&]( std::uint64_t offset, std::uint64_t size, void *to )
    {
        if( offset < bufferBegin || offset + size > bufferBegin + buffer.size() )
        {
            // Refill so that the buffer ends where the wanted bytes do.
            const std::uint64_t wanted = std::max<std::uint64_t>( size, g_bufferSize );
            // Wanting 8 bytes that end at 3000000 loads from 1951424, so the records before them,
            // read next, are mostly in memory already.
            const std::uint64_t begin = offset + size > wanted ? offset + size - wanted : 0;
            buffer.resize( static_cast<std::size_t>( offset + size - begin ) );
            readExactly( m_file.get(), buffer.data(), buffer.size(), begin, m_fileName );
            bufferBegin = begin;
        }
        std::memcpy( to, buffer.data() + ( offset - bufferBegin ), static_cast<std::size_t>( size ) );
    };
    for( std::uint64_t r = m_numRecords; r-- > 0; )
    {
        std::uint64_t size = 0;
        // With `end` at 29, the size is read from byte 21; if it is 21, the record begins at 0.
        readBack( end - 8, 8, &size );
        const std::uint64_t begin = end - 8 - size;
        if( live( r ) )
        {
            record.resize( static_cast<std::size_t>( size ) );
            readBack( begin, size, record.data() );
            visit( r, record );
        }
        end = begin;
    }
}

} // namespace FileIndexedIOSpool

} // namespace Tamrel
