#ifndef TAMREL_FILEINDEXEDIOINDEX_H
#define TAMREL_FILEINDEXEDIOINDEX_H

// The index of a scene-cache store file as a whole: its header, the check
// of all of it made when a file is opened (every count and length against
// the bytes that remain before anything is allocated, every block inside
// the data area, every directory inside exactly one directory listed before
// it, so the tree cannot hold cycles or shared children, no two entries of
// a directory alike), where each directory starts in it, and the path of a
// directory for messages.

#include "FileIndexedIOFormat.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Tamrel
{

namespace FileIndexedIOIndex
{

// Checks the header of a file of `fileSize` bytes open as `fd`, and fills in
// where its index is.
void readHeader( int fd, std::uint64_t fileSize, const std::string &fileName,
                 FileIndexedIOFormat::IndexLayout &layout );

// Streams once through the whole index (after `readHeader`), through a
// buffer of fixed size whatever the index's size, checking all of it and
// keeping its names in `layout`. `directory` is called as each directory
// starts, with its number, where it starts and its entry count; `entry` with
// each of its entries.
void checkIndex(
    int fd, const std::string &fileName, FileIndexedIOFormat::IndexLayout &layout,
    const std::function<void( std::uint64_t d, std::uint64_t position, std::uint64_t entryCount )> &directory,
    const std::function<void( std::uint64_t d, FileIndexedIOFormat::EncodedEntry &entry )> &entry );

// The path of directory `d` of the index, for messages: found by reading
// the index again up to it. The directories before `d` may not all have
// been checked yet (a message about `d` may be made while they are): an
// entry that cannot be understood ends the search, and the path is what was
// found by then.
std::string indexedPath( int fd, const std::string &fileName, const FileIndexedIOFormat::IndexLayout &layout,
                         std::uint64_t d );

// Where every sixteenth directory of the index starts: the others are found by
// skipping the few before them from there, which costs less than a byte of
// memory for each directory of the file.
class DirectoryPositions
{
  public:
    // Makes room for `count` directories.
    void reserve( std::uint64_t count )
    {
        m_groupStarts.reserve( static_cast<std::size_t>( count / g_groupSize + 1 ) );
    }
    // Records the start of the next directory.
    void add( std::uint64_t position );
    // Where the group holding directory `d` starts, and the number of its
    // directories before `d`.
    std::pair<std::uint64_t, std::uint64_t> groupOf( std::uint64_t d ) const
    {
        return { m_groupStarts[static_cast<std::size_t>( d / g_groupSize )], d % g_groupSize };
    }
    std::size_t bytes() const { return m_groupStarts.capacity() * sizeof( std::uint64_t ); }

  private:
    static constexpr std::uint64_t g_groupSize = 16;

    std::vector<std::uint64_t> m_groupStarts;
    std::uint64_t m_count = 0;
};

// Skips `count` directories of the index from where `r` is.
void skipDirectories( FileIndexedIOFormat::IndexCursor &r, std::uint64_t count );

} // namespace FileIndexedIOIndex

} // namespace Tamrel

#endif // TAMREL_FILEINDEXEDIOINDEX_H
