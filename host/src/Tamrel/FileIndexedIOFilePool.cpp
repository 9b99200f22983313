/*
 * Lets stores read from more files than the process keeps open, by closing idle descriptors and
 * reopening them when a read next needs them. A read takes a lease; if its file is closed,
 * openDescriptor reserves a place in the pool's count, opens and checks the file, and the pool
 * then lists it. The order is reserve, open, add, with unreserve when the open fails, so the count
 * also covers files still being opened. Ending a lease trims the pool if it went over its limit.
 * The file's atomic state word settles whether a read or an eviction gets it first.
 */
#include "FileIndexedIOFilePool.h"

#include "Tamrel/Message.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Tamrel
{

namespace FileIndexedIOFilePool
{

using FileIndexedIOFormat::errnoText;
using FileIndexedIOFormat::FileDescriptor;

namespace
{

const char *const g_maxOpenFilesVariable = "TAMREL_INDEXEDIO_MAX_OPEN_FILES";
// However many descriptors the process may have, the pool keeps no more
// than this open: a scene of thousands of caches reads them all with
// reopening, and the descriptors are left to the rest of the process.
const std::size_t g_mostOpenFiles = 4096;

std::size_t initialLimit()
{
    const std::size_t fallback = defaultLimit();
    const char *text = std::getenv( g_maxOpenFilesVariable );
    if( !text || !*text )
    {
        return fallback;
    }
    char *end = nullptr;
    // strtoull reports overflow through errno and leaves errno alone on success, so an old value
    // must be cleared first.
    errno = 0;
    const unsigned long long value = std::strtoull( text, &end, 10 );
    // Trailing text, as in "8x", leaves end short of the terminator. The minus sign needs its own
    // test because strtoull accepts "-1" and wraps it to the largest value.
    if( errno || *end || value == 0 || text[0] == '-' || value > std::numeric_limits<std::size_t>::max() )
    {
        msg( MessageLevel::Warning, FileIndexedIOFormat::g_context,
             boost::format( "%1% is \"%2%\", not a positive whole number: keeping at most %3% files open" ) %
                 g_maxOpenFilesVariable % text % fallback );
        return fallback;
    }
    return static_cast<std::size_t>( value );
}

} // namespace

std::size_t defaultLimit()
{
    struct rlimit limit;
    if( ::getrlimit( RLIMIT_NOFILE, &limit ) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur / 4 >= g_mostOpenFiles )
    {
        return g_mostOpenFiles;
    }
    // A limit of 1024 gives 256 and one of 64 gives 16. Below 4 the quarter is 0, and the maximum
    // with 1 still leaves room for the file being read.
    return std::max<std::size_t>( 1, static_cast<std::size_t>( limit.rlim_cur / 4 ) );
}

DescriptorPool &DescriptorPool::instance()
{
    static DescriptorPool *const g_pool = new DescriptorPool;
    return *g_pool;
}

DescriptorPool::DescriptorPool() : m_hand( m_open.end() )
{
    m_limit.store( initialLimit(), std::memory_order_relaxed );
}

void DescriptorPool::setLimit( std::size_t count )
{
    if( count == 0 )
    {
        throw InvalidArgumentException( "FileIndexedIO: the number of open files must be at least 1" );
    }
    m_limit.store( count, std::memory_order_relaxed );
    trim();
}

// The place is counted before the open, so threads opening files at once see each other's places.
// When every listed file is in use, evictOne finds nothing and the count passes the limit until
// release trims it.
void DescriptorPool::reserve()
{
    std::lock_guard<std::mutex> lock( m_mutex );
    while( m_numOpen.load( std::memory_order_relaxed ) >= limit() && evictOne() )
    {
    }
    m_numOpen.fetch_add( 1, std::memory_order_relaxed );
}

bool DescriptorPool::closeOne()
{
    std::lock_guard<std::mutex> lock( m_mutex );
    return evictOne();
}

void DescriptorPool::trimLocked()
{
    std::lock_guard<std::mutex> lock( m_mutex );
    // Exactly the limit is allowed here, while reserve must make room for one more. With a limit
    // of 3, reserve evicts at 3 open files and this loop only at 4.
    while( m_numOpen.load( std::memory_order_relaxed ) > limit() && evictOne() )
    {
    }
}

void DescriptorPool::add( PooledFile *file )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    // Behind the hand: the last to be looked at.
    file->m_position = m_open.insert( m_hand, file );
    file->m_listed = true;
}

int DescriptorPool::remove( PooledFile *file )
{
    std::lock_guard<std::mutex> lock( m_mutex );
    // A file the pool has evicted is already unlisted and uncounted, so counting it down again
    // here would make the total wrong.
    if( !file->m_listed )
    {
        return -1;
    }
    // Erasing a list element invalidates iterators to it, so the hand has to step off first.
    if( m_hand == file->m_position )
    {
        ++m_hand;
    }
    m_open.erase( file->m_position );
    file->m_listed = false;
    m_numOpen.fetch_sub( 1, std::memory_order_relaxed );
    return file->m_fd.exchange( -1, std::memory_order_relaxed );
}

// With three marked files and no reads running, steps one to three unmark them and step four
// closes the first. An empty list gives no steps and returns false.
bool DescriptorPool::evictOne()
{
    // Twice round: the first pass may only unmark.
    for( std::size_t step = 0, steps = 2 * m_open.size(); step < steps; ++step )
    {
        if( m_hand == m_open.end() )
        {
            m_hand = m_open.begin();
        }
        PooledFile *file = *m_hand;
        if( file->m_referenced.load( std::memory_order_relaxed ) )
        {
            file->m_referenced.store( false, std::memory_order_relaxed );
            ++m_hand;
            continue;
        }
        const int fd = file->tryClose();
        if( fd < 0 )
        {
            // In use by a read.
            ++m_hand;
            continue;
        }
        m_hand = m_open.erase( m_hand );
        file->m_listed = false;
        m_numOpen.fetch_sub( 1, std::memory_order_relaxed );
        ::close( fd );
        return true;
    }
    return false;
}

FileIdentity::FileIdentity( const struct stat &st )
    : device( st.st_dev ), inode( st.st_ino ), size( st.st_size ), modifiedSeconds( st.st_mtim.tv_sec ),
      modifiedNanoseconds( st.st_mtim.tv_nsec )
{
}

PooledFile::PooledFile( const std::string &fileName ) : m_fileName( fileName )
{
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute( fileName, error );
    // Reopened by its absolute name, in case the working directory
    // changes.
    m_openName = error ? fileName : absolute.string();
    struct stat st;
    FileDescriptor fd = openDescriptor( st, false );
    m_identity = FileIdentity( st );
    m_fd.store( fd.release(), std::memory_order_relaxed );
    m_state.store( g_openBit, std::memory_order_release );
    DescriptorPool::instance().add( this );
}

PooledFile::~PooledFile()
{
    const int fd = DescriptorPool::instance().remove( this );
    if( fd >= 0 )
    {
        ::close( fd );
    }
}

void PooledFile::read( void *buffer, std::uint64_t size, std::uint64_t offset ) const
{
    const Lease lease( *this );
    FileIndexedIOFormat::readExactly( lease.fd(), buffer, size, offset, m_fileName );
}

int PooledFile::acquire() const
{
    const int fd = tryAcquire();
    if( fd >= 0 )
    {
        return fd;
    }
    // Lock order: this mutex comes first and the pool's second, inside openDescriptor and add.
    // Code holding the pool's lock must therefore not take a file's reopen mutex.
    std::lock_guard<std::mutex> lock( m_reopenMutex );
    // Another thread may have reopened it meanwhile.
    const int reopened = tryAcquire();
    if( reopened >= 0 )
    {
        return reopened;
    }
    struct stat st;
    FileDescriptor descriptor = openDescriptor( st, true );
    // Offsets learned from the first file mean nothing in another one. The state word stays closed
    // on this path, so a later read tries the reopening again.
    if( FileIdentity( st ) != m_identity )
    {
        DescriptorPool::instance().unreserve();
        throw IOException( boost::format( "FileIndexedIO: \"%1%\" has changed since it was opened (it was "
                                          "replaced or written to); open it again to read it" ) %
                           m_fileName );
    }
    const int raw = descriptor.release();
    // Stored before the open bit is released, so that a thread seeing the bit in tryAcquire also
    // sees this descriptor.
    m_fd.store( raw, std::memory_order_relaxed );
    m_referenced.store( true, std::memory_order_relaxed );
    // Open, with the new lease.
    m_state.store( g_openBit + g_oneLease, std::memory_order_release );
    // Listed last: the pool closes only listed files, and by now the lease in the state word
    // protects this one.
    DescriptorPool::instance().add( const_cast<PooledFile *>( this ) );
    return raw;
}

int PooledFile::tryAcquire() const
{
    std::uint64_t state = m_state.load( std::memory_order_acquire );
    while( state & g_openBit )
    {
        // A failed exchange reloads state, so the loop ends with a lease or with the open bit
        // gone. With two leases the word is 1 + 2 * 2 = 5.
        if( m_state.compare_exchange_weak( state, state + g_oneLease, std::memory_order_acquire,
                                           std::memory_order_acquire ) )
        {
            // Tested before it is set, so that many reads of one busy file do not all write to the
            // same flag.
            if( !m_referenced.load( std::memory_order_relaxed ) )
            {
                m_referenced.store( true, std::memory_order_relaxed );
            }
            return m_fd.load( std::memory_order_relaxed );
        }
    }
    return -1;
}

void PooledFile::release() const
{
    // The release order pairs with the exchange in tryClose: a read is over before the pool can
    // take the descriptor away.
    m_state.fetch_sub( g_oneLease, std::memory_order_release );
    DescriptorPool::instance().trim();
}

int PooledFile::tryClose()
{
    std::uint64_t idle = g_openBit;
    // Succeeds only when the word is exactly 1; a single lease makes it 3.
    if( !m_state.compare_exchange_strong( idle, 0, std::memory_order_acq_rel, std::memory_order_relaxed ) )
    {
        return -1;
    }
    m_closes.fetch_add( 1, std::memory_order_release );
    // A reopening thread cannot have stored a new descriptor yet: it must first pass reserve,
    // which waits for the pool's lock held here.
    return m_fd.exchange( -1, std::memory_order_relaxed );
}

FileDescriptor PooledFile::openDescriptor( struct stat &st, bool reopening ) const
{
    DescriptorPool &pool = DescriptorPool::instance();
    pool.reserve();
    int fd;
    // O_NONBLOCK keeps a FIFO from blocking the open; it is rejected
    // below.
    while( ( fd = ::open( m_openName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK ) ) < 0 )
    {
        // Saved at once, because the calls below may change errno.
        const int error = errno;
        // Out of descriptors, the open is retried as long as the pool can give one up. Each retry
        // closes one file, so this ends.
        if( error == EINTR || ( ( error == EMFILE || error == ENFILE ) && pool.closeOne() ) )
        {
            continue;
        }
        pool.unreserve();
        if( reopening && error == ENOENT )
        {
            throw IOException( boost::format( "FileIndexedIO: \"%1%\" was removed or renamed since it was "
                                              "opened" ) %
                               m_fileName );
        }
        throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": %2%" ) % m_fileName %
                           errnoText( error ) );
    }
    FileDescriptor result( fd );
    if( ::fstat( fd, &st ) != 0 )
    {
        const int error = errno;
        pool.unreserve();
        throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": %2%" ) % m_fileName %
                           errnoText( error ) );
    }
    if( !S_ISREG( st.st_mode ) )
    {
        pool.unreserve();
        throw IOException( boost::format( "FileIndexedIO: cannot open \"%1%\": it is not a regular file" ) %
                           m_fileName );
    }
    return result;
}

} // namespace FileIndexedIOFilePool

} // namespace Tamrel
