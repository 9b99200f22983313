#ifndef TAMREL_DIRECTORYSNAPSHOT_H
#define TAMREL_DIRECTORYSNAPSHOT_H

// What a directory tree holds, taken before and after an operation that must
// leave files as they were (reads, failed writes): every entry with its
// contents and time of last change, and the entries that differ.

#include "FileBytes.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace TestSupport
{

/// One entry of a snapshot: a regular file's bytes (empty for other
/// entries) and its time of last change.
struct EntryState
{
    std::string bytes;
    std::filesystem::file_time_type time;
    bool operator==( const EntryState &o ) const { return bytes == o.bytes && time == o.time; }
};

/// Entries by path.
using DirectorySnapshot = std::map<std::string, EntryState>;

/// Every entry below `dir`.
inline DirectorySnapshot snapshot( const std::filesystem::path &dir )
{
    DirectorySnapshot result;
    for( const auto &e : std::filesystem::recursive_directory_iterator( dir ) )
    {
        result[e.path().string()] = { e.is_regular_file() ? readBytes( e.path().string() ) : std::string(),
                                      e.last_write_time() };
    }
    return result;
}

/// The paths that differ between two snapshots, each marked "(gone)",
/// "(changed)" or "(new)".
inline std::vector<std::string> changes( const DirectorySnapshot &before, const DirectorySnapshot &after )
{
    std::vector<std::string> result;
    for( const auto &[name, state] : before )
    {
        const auto it = after.find( name );
        if( it == after.end() || !( it->second == state ) )
        {
            result.push_back( name + ( it == after.end() ? " (gone)" : " (changed)" ) );
        }
    }
    for( const auto &[name, state] : after )
    {
        if( !before.count( name ) )
        {
            result.push_back( name + " (new)" );
        }
    }
    return result;
}

} // namespace TestSupport

#endif // TAMREL_DIRECTORYSNAPSHOT_H
