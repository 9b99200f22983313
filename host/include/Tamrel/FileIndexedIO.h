#ifndef TAMREL_FILEINDEXEDIO_H
#define TAMREL_FILEINDEXEDIO_H

#include <cstddef>

namespace Tamrel
{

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

} // namespace FileIndexedIO

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIO_H
