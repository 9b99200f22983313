#ifndef TAMREL_FILEINDEXEDIOFILEPOOL_H
#define TAMREL_FILEINDEXEDIOFILEPOOL_H

// The pool of open files of stores opened for reading.
//
// Each such store owns a `PooledFile`: its name, the identity of the file
// first opened, and a descriptor that the pool may close whenever no read
// is using it. Reads take a lease, which keeps the descriptor open while
// they run; taking one is a compare-and-swap on one word holding the
// "open" bit and the number of leases, so reads of an open file take no
// lock and any number of threads read at once. Closing swaps the word from
// "open, no leases" to "closed", which no lease can slip past.
//
// The pool picks the file to close with the clock algorithm, an
// approximation of least recently used: each lease marks its file, and the
// pool's hand walks round the open files, unmarking marked ones and closing
// the first unmarked one that no read is using. Opening a file, evicting
// and counting happen under the pool's lock; reopening a closed file also
// holds that file's own lock, so that one thread reopens it while the
// others wait for it.

#include "FileIndexedIOFormat.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include <sys/stat.h>

namespace Tamrel
{

namespace FileIndexedIOFilePool
{

class PooledFile;

class DescriptorPool
{
  public:
    // Never destroyed: stores held by other static objects may close after
    // this file's statics are gone.
    static DescriptorPool &instance();

    std::size_t limit() const { return m_limit.load( std::memory_order_relaxed ); }
    std::size_t numOpen() const { return m_numOpen.load( std::memory_order_relaxed ); }

    void setLimit( std::size_t count );

    // Counts a file about to be opened, closing others to make room.
    void reserve();
    // Undoes `reserve` for a file that did not open.
    void unreserve() { m_numOpen.fetch_sub( 1, std::memory_order_relaxed ); }

    // Lists a file that has opened (and was reserved).
    void add( PooledFile *file );
    // Forgets a file that closes itself; returns its descriptor, or -1.
    int remove( PooledFile *file );

    // Closes one open file that no read uses, for an open that failed for
    // want of descriptors. False when there is none.
    bool closeOne();

    // Closes unused files while more are open than the limit, which happens
    // when every open file was in use as another opened.
    void trim()
    {
        if( numOpen() > limit() )
        {
            trimLocked();
        }
    }

  private:
    DescriptorPool();

    void trimLocked();
    // The caller holds the lock.
    bool evictOne();

    std::mutex m_mutex;
    std::list<PooledFile *> m_open;
    std::list<PooledFile *>::iterator m_hand;
    std::atomic<std::size_t> m_numOpen{ 0 };
    std::atomic<std::size_t> m_limit{ 0 };
};

// The pool's size when the environment does not set it: a quarter of the
// process's limit of open descriptors (RLIMIT_NOFILE), so that a process
// allowed few, as under `ulimit -n 64`, keeps most for its other files.
std::size_t defaultLimit();

struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedSeconds = 0;
    long modifiedNanoseconds = 0;

    explicit FileIdentity( const struct stat &st );
    FileIdentity() = default;

    bool operator==( const FileIdentity &o ) const
    {
        return device == o.device && inode == o.inode && size == o.size && modifiedSeconds == o.modifiedSeconds &&
               modifiedNanoseconds == o.modifiedNanoseconds;
    }
    bool operator!=( const FileIdentity &o ) const { return !( *this == o ); }
};

// The file of a store opened for reading.
class PooledFile
{
  public:
    // A read's hold on the descriptor, which stays open until it ends.
    class Lease
    {
      public:
        explicit Lease( const PooledFile &file ) : m_file( file ), m_fd( file.acquire() ) {}
        Lease( const Lease & ) = delete;
        Lease &operator=( const Lease & ) = delete;
        ~Lease() { m_file.release(); }
        int fd() const { return m_fd; }

      private:
        const PooledFile &m_file;
        int m_fd;
    };

    // Opens `fileName`; throws `IOException` when it cannot be opened or is
    // not a regular file.
    explicit PooledFile( const std::string &fileName );
    ~PooledFile();

    PooledFile( const PooledFile & ) = delete;
    PooledFile &operator=( const PooledFile & ) = delete;

    std::uint64_t size() const { return static_cast<std::uint64_t>( m_identity.size ); }
    const std::string &fileName() const { return m_fileName; }

    // Reads `size` bytes at `offset` under a lease of its own.
    void read( void *buffer, std::uint64_t size, std::uint64_t offset ) const;

    // The number of times the pool closed the file: bytes read while it
    // was open the same number of times are the file's own, and those read
    // before it was closed may no longer be, once its name leads to
    // another. Read under a lease, it is that of the lease's descriptor.
    std::uint64_t closes() const { return m_closes.load( std::memory_order_acquire ); }

  private:
    friend class DescriptorPool;

    static constexpr std::uint64_t g_openBit = 1;
    static constexpr std::uint64_t g_oneLease = 2;

    // The descriptor for a new lease, opened again when the pool closed
    // it.
    int acquire() const;
    // A new lease's descriptor when the file is open, or -1.
    int tryAcquire() const;
    void release() const;
    // Called by the pool, under its lock: closes the file when it is open
    // and unused, and returns its descriptor; otherwise -1.
    int tryClose();
    // Opens the file under a reserved place in the pool, released again if
    // it fails.
    FileIndexedIOFormat::FileDescriptor openDescriptor( struct stat &st, bool reopening ) const;

    std::string m_fileName;
    std::string m_openName;
    FileIdentity m_identity;
    // The open bit and the number of leases times two.
    mutable std::atomic<std::uint64_t> m_state{ 0 };
    mutable std::atomic<int> m_fd{ -1 };
    mutable std::atomic<bool> m_referenced{ true };
    std::atomic<std::uint64_t> m_closes{ 0 };
    mutable std::mutex m_reopenMutex;
    // The pool's record, under the pool's lock.
    std::list<PooledFile *>::iterator m_position;
    bool m_listed = false;
};

} // namespace FileIndexedIOFilePool

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIOFILEPOOL_H
