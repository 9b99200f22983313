// The file implementation of `IndexedIO`, used for scene caches (".scc"):
// the store opened for reading (`FileIndexedIOReader`), the store opened for
// writing or appending (`FileIndexedIOWriter`), the file layout they share
// (`FileIndexedIOFormat`), the index checked at open (`FileIndexedIOIndex`),
// the writer's spool (`FileIndexedIOSpool`) and the pool of open files
// (`FileIndexedIOFilePool`).

#include "Tamrel/FileIndexedIO.h"

#include "FileIndexedIOFilePool.h"
#include "FileIndexedIOReader.h"
#include "FileIndexedIOWriter.h"

#include "Tamrel/Exception.h"

namespace Tamrel
{

namespace
{

IndexedIOPtr createFileIndexedIO( const std::string &path, const IndexedIO::EntryPath &root, unsigned mode,
                                  const CompoundData * /* metadata: not stored by this format */ )
{
    if( mode == IndexedIO::Read )
    {
        return FileIndexedIOReader::open( path )->directory( root, IndexedIO::ThrowIfMissing );
    }
    return FileIndexedIOWriter::open( path, mode )->directory( root, IndexedIO::CreateIfMissing );
}

struct Registration
{
    Registration() { IndexedIO::registerCreator( ".scc", createFileIndexedIO ); }
};
const Registration g_registration;

void requireStore( const IndexedIO &store, const char *what )
{
    if( !FileIndexedIOReader::isReadHandle( store ) && !FileIndexedIOWriter::isWriteHandle( store ) )
    {
        throw InvalidArgumentException( boost::format( "FileIndexedIO::%1%: not a store of this kind" ) % what );
    }
}

} // namespace

std::size_t FileIndexedIO::maxOpenFiles()
{
    return FileIndexedIOFilePool::DescriptorPool::instance().limit();
}

void FileIndexedIO::setMaxOpenFiles( std::size_t count )
{
    FileIndexedIOFilePool::DescriptorPool::instance().setLimit( count );
}

std::size_t FileIndexedIO::numOpenFiles()
{
    return FileIndexedIOFilePool::DescriptorPool::instance().numOpen();
}

FileIndexedIO::MemoryUse FileIndexedIO::memoryUse( const IndexedIO &store )
{
    requireStore( store, "memoryUse" );
    return FileIndexedIOReader::isReadHandle( store ) ? FileIndexedIOReader::memoryUse( store )
                                                      : FileIndexedIOWriter::memoryUse( store );
}

void FileIndexedIO::discard( IndexedIO &store )
{
    requireStore( store, "discard" );
    // A store opened for reading has nothing to drop.
    if( FileIndexedIOWriter::isWriteHandle( store ) )
    {
        FileIndexedIOWriter::discard( store );
    }
}

} // namespace Tamrel
