#ifndef TAMREL_FILEINDEXEDIOWRITER_H
#define TAMREL_FILEINDEXEDIOWRITER_H

// A scene-cache store opened for writing or appending: the directories
// being written, the value blocks streamed into a temporary file next to the
// target, the directories done with set aside in a spool, and the commit
// that writes the index and puts the file in place.

#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"

#include <string>

namespace Tamrel
{

namespace FileIndexedIOWriter
{

// Opens `fileName` to write (a new file) or to append (to the file there,
// or a new one), giving the handle of its top directory. Throws
// `IOException` for another mode or a file that cannot be opened.
IndexedIOPtr open( const std::string &fileName, unsigned mode );

// Whether `handle` is a handle of a store opened for writing or appending.
bool isWriteHandle( const IndexedIO &handle );

// What the store of `handle` (a handle of such a store) holds in memory now.
FileIndexedIO::MemoryUse memoryUse( const IndexedIO &handle );

// Drops what was written to the store of `handle` (a handle of such a store)
// since it was opened or last committed (`FileIndexedIO::discard`).
void discard( IndexedIO &handle );

} // namespace FileIndexedIOWriter

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIOWRITER_H
