#ifndef TAMREL_FILEINDEXEDIO_H
#define TAMREL_FILEINDEXEDIO_H

#include <cstddef>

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
/// A store holds in memory the directories in use, not the whole tree:
/// reading decodes a directory from the file's index when it is first used
/// and forgets it once no handle uses it (but for a cache of a few
/// megabytes); writing sets a directory aside in a temporary file once no
/// handle uses it and its sub-directories are set aside too, and reads it
/// back when it is asked for again. Appending holds the whole tree.
///
/// The pool's size is the environment variable
/// TAMREL_INDEXEDIO_MAX_OPEN_FILES (a positive integer), read when the first
/// store opens, or 256 without it; `setMaxOpenFiles` changes it at any time.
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

} // namespace FileIndexedIO

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIO_H
