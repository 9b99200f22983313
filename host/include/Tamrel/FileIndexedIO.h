#ifndef TAMREL_FILEINDEXEDIO_H
#define TAMREL_FILEINDEXEDIO_H

#include <cstddef>
#include <cstdint>

namespace Tamrel
{

class IndexedIO;

/// The open files of the scene-cache store (`IndexedIO` for ".scc").
///
/// A store opened for reading does not keep its file open for as long as it
/// lives: the process keeps a pool of at most `maxOpenFiles()` such files
/// open, closing the one used least recently when another must open, and a
/// read of a store whose file was closed opens it again. A scene that
/// references thousands of scene caches therefore reads them all under the
/// usual limit of open files per process. Reopening checks that the name
/// still leads to the file first opened (device, inode, size and
/// modification time); a file that was removed, replaced or changed meanwhile
/// fails the read with `IOException`, since its index no longer describes
/// it. A store keeps its file open while reading from it, so reads on more
/// threads at once than the pool holds may briefly keep a few more open.
/// Stores opened for writing or appending keep their files open, and are
/// not counted.
///
/// A store holds in memory the directories in use, not the whole tree.
/// Reading decodes a directory from the file's index when it is first used
/// and keeps those no handle uses, up to some megabytes of them, for readers
/// that come back to them, evicting the least recently used beyond that; any
/// number of threads read one store at once, and only the first use of a
/// directory that is not decoded takes a lock. Writing sets a directory
/// aside in a temporary file once no handle uses it and its sub-directories
/// are set aside too, and reads it back when it is asked for again.
/// Appending holds the whole tree. A directory of any size finds an entry
/// by name in a few comparisons.
///
/// The pool's size is the environment variable
/// TAMREL_INDEXEDIO_MAX_OPEN_FILES (a positive integer), read when the first
/// store opens, or without it a quarter of the process's limit of open
/// files (RLIMIT_NOFILE), between 1 and 4096, so that a process allowed few
/// keeps most of them for its other files; `setMaxOpenFiles` changes it at
/// any time.
namespace FileIndexedIO
{

/// The number of files of stores opened for reading that the pool keeps
/// open at most.
std::size_t maxOpenFiles();

/// Sets the pool's size, closing files at once when more are open. Throws
/// `InvalidArgumentException` for 0. Safe to call while other threads read.
void setMaxOpenFiles( std::size_t count );

/// The number of files the pool holds open now.
std::size_t numOpenFiles();

/// What a store holds of its directory tree in memory.
struct MemoryUse
{
    /// The directories decoded and held: those handles use, their
    /// parents, and, reading, a few unused ones kept for readers that come
    /// back to them; writing, those not yet done with.
    std::size_t directories = 0;
    /// The entries of those directories.
    std::size_t entries = 0;
    /// Reading: the directories decoded from the index since the store was
    /// opened, each when it is first used and again only when it is used
    /// after it left the cache. Writing: 0.
    std::size_t decoded = 0;
};

/// Drops what was written to the store of `store` (any handle of it) since
/// it was opened or last committed: its file stays as it was, and the store
/// refuses changes from then on. For writers that fail half-way, so that
/// releasing the store does not put a partial file in place. Throws
/// `InvalidArgumentException` for a store of another kind.
void discard( IndexedIO &store );

/// What the store of `store` (any handle of it) holds in memory now.
/// Throws `InvalidArgumentException` for a store of another kind.
MemoryUse memoryUse( const IndexedIO &store );

/// The bytes of decoded directories a store opened for reading keeps,
/// those in use included, before it evicts the unused ones it used least
/// lately: 32 MB unless set. A reader that comes back to many directories at
/// random (threads reading objects of a large animated cache) decodes less
/// with more; the process's resident set grows by more than the bytes this
/// counts, so the default stays modest.
constexpr std::size_t g_defaultDirectoryCacheBytes = std::size_t( 32 ) << 20;
std::size_t directoryCacheBytes();

/// Sets that bound for every store, from the next directory decoded on.
/// Safe to call while other threads read.
void setDirectoryCacheBytes( std::size_t bytes );

/// The number of entry names this thread has compared, since it started,
/// looking entries of stores of this kind up by name (and checking a
/// directory for names listed twice as a file is opened). For tests and
/// profiles: a lookup in a directory of any size makes a few.
std::uint64_t nameComparisons();

} // namespace FileIndexedIO

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIO_H
