#ifndef TAMREL_FILEINDEXEDIOREADER_H
#define TAMREL_FILEINDEXEDIOREADER_H

// A scene-cache store opened for reading: the index checked at open, the
// directories decoded from it as they are used and kept in a cache of
// bounded size, and the handles that read them, from any number of threads
// without a lock that every read takes.

#include "Tamrel/FileIndexedIO.h"
#include "Tamrel/IndexedIO.h"

#include <string>

namespace Tamrel
{

namespace FileIndexedIOReader
{

// Opens `fileName` for reading, giving the handle of its top directory.
// Throws `IOException` when it cannot be opened or its index is damaged.
IndexedIOPtr open( const std::string &fileName );

// Whether `handle` is a handle of a store opened for reading.
bool isReadHandle( const IndexedIO &handle );

// What the store of `handle` (a handle of a store opened for reading) holds
// in memory now.
FileIndexedIO::MemoryUse memoryUse( const IndexedIO &handle );

} // namespace FileIndexedIOReader

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIOREADER_H
