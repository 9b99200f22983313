#ifndef TAMREL_FILEINDEXEDIOSPOOL_H
#define TAMREL_FILEINDEXEDIOSPOOL_H

// The spool of a store opened for writing: where directories that the
// writer is done with wait, encoded, until commit writes the index. It is a
// temporary file next to the target, unlinked as soon as it is made, of
// records appended one after another and gathered into writes of about a
// megabyte. A record is read back by where it is; each ends with its size,
// so that the spool can also be read from its end, newest record first.

#include "FileIndexedIOFormat.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tamrel
{

namespace FileIndexedIOSpool
{

// Appends little-endian values to a record's bytes.
class RecordWriter
{
  public:
    explicit RecordWriter( std::vector<unsigned char> &buffer ) : m_buffer( buffer ) {}
    template<typename T>
    void value( T v )
    {
        const auto *p = reinterpret_cast<const unsigned char *>( &v );
        m_buffer.insert( m_buffer.end(), p, p + sizeof( T ) );
    }

  private:
    std::vector<unsigned char> &m_buffer;
};

class Spool
{
  public:
    // Where a record is: its number (records are numbered from 0 in the
    // order they were appended), and its bytes in the spool.
    struct Record
    {
        std::uint64_t number = 0;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };

    // For the store of `fileName`, next to which the spool is made on first
    // use.
    explicit Spool( const std::string &fileName ) : m_fileName( fileName ) {}

    bool valid() const { return m_file.valid(); }
    std::uint64_t numRecords() const { return m_numRecords; }

    // Appends a record whose bytes `encode` appends to the buffer it is
    // given. Throws `IOException` when the spool cannot be made; a record
    // that cannot be written out yet stays buffered, whole, and is read from
    // there (`flush` reports the trouble).
    Record append( const std::function<void( std::vector<unsigned char> & )> &encode );

    // Writes out what is buffered. Throws `IOException` when that fails.
    void flush();

    void read( std::uint64_t offset, std::uint64_t size, std::vector<unsigned char> &bytes ) const;

    // Calls `visit` (record number, bytes) for each record from the newest
    // back, but for those `live` refuses. Flushes first.
    void forEachRecord( const std::function<bool( std::uint64_t )> &live,
                        const std::function<void( std::uint64_t, const std::vector<unsigned char> & )> &visit );

  private:
    void ensure();

    const std::string &m_fileName;
    FileIndexedIOFormat::FileDescriptor m_file;
    std::vector<unsigned char> m_buffer;
    std::uint64_t m_flushed = 0;
    std::uint64_t m_numRecords = 0;
};

} // namespace FileIndexedIOSpool

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIOSPOOL_H
