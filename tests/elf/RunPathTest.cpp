// Every program and library of the build tree and of an install finds what
// it needs through run paths of absolute or $ORIGIN-relative folders only,
// and finds our own libraries in its own tree.

#include "BuildTrees.h"
#include "ElfFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace ElfTest;

namespace
{

// Each line starts with its own newline, so the result can follow "faults:" directly, and an empty
// list gives an empty string.
std::string joined( const std::vector<std::string> &lines )
{
    std::string text;
    for( const std::string &line : lines )
    {
        text += "\n  " + line;
    }
    return text;
}

// Compares whole path components after resolving links, so /t/libx is not below /t/lib, as a plain
// string prefix would have it. A folder counts as below itself. The four-iterator mismatch also
// stops safely when the path is shorter than the folder.
bool isBelow( const std::filesystem::path &path, const std::filesystem::path &dir )
{
    const std::filesystem::path p = std::filesystem::weakly_canonical( path );
    const std::filesystem::path d = std::filesystem::weakly_canonical( dir );
    return std::mismatch( d.begin(), d.end(), p.begin(), p.end() ).first == d.end();
}

} // namespace

TEST( RunPaths, holdOnlyAbsoluteAndOriginFolders )
{
    for( const Tree &tree : trees() )
    {
        SCOPED_TRACE( tree.name + " " + tree.root.string() );
        std::vector<std::string> faults;
        // The walk gets the same list as the checks below, so anything it reports there fails the
        // test as well.
        const std::vector<ElfFile> files = linkedFilesBelow( tree.root, faults );
        std::set<std::filesystem::path> seen;
        for( const ElfFile &file : files )
        {
            // Canonical paths make a file reached through several links one element, which lets
            // the counts below look for exactly 1.
            seen.insert( std::filesystem::canonical( file.path ) );
            for( const auto &[tag, value] : { std::pair( "RUNPATH", file.runPath ), std::pair( "RPATH", file.rPath ) } )
            {
                // A file may lack either tag. One that is present but empty is still split and
                // checked.
                if( !value )
                {
                    continue;
                }
                const std::vector<std::string> entries = splitRunPath( *value );
                for( std::size_t i = 0; i < entries.size(); ++i )
                {
                    // An empty result means the entry is fine; otherwise the text completes the
                    // message "entry 1 '...' is ...". The index tells repeated entries apart.
                    const std::string fault = runPathEntryFault( entries[i], file.path );
                    if( !fault.empty() )
                    {
                        faults.push_back( file.path.string() + ": " + tag + " '" + *value + "' entry " +
                                          std::to_string( i ) + " '" + entries[i] + "' is " + fault );
                    }
                }
            }
        }
        EXPECT_TRUE( faults.empty() ) << faults.size() << " faults:" << joined( faults );

        // The walk saw what it is for: the tool and each of our libraries.
        EXPECT_EQ( seen.count( std::filesystem::canonical( tree.tool() ) ), 1u )
            << tree.tool() << " was not among the " << files.size() << " linked files";
        for( const std::string &name : libraryNames() )
        {
            // canonical throws when the soname link is missing, which also ends the test as a
            // failure.
            const std::filesystem::path library = std::filesystem::canonical( tree.lib() / sonameOf( name ) );
            EXPECT_EQ( seen.count( library ), 1u ) << library;
        }
    }
}

TEST( RunPaths, findOurLibrariesInTheirOwnTree )
{
    // Only needed names in this set are followed; system and third-party libraries are passed
    // over.
    std::set<std::string> ours;
    for( const std::string &name : libraryNames() )
    {
        ours.insert( sonameOf( name ) );
    }
    for( const Tree &tree : trees() )
    {
        SCOPED_TRACE( tree.name + " " + tree.root.string() );
        std::vector<std::string> faults;
        // Counts each pair of a file and one of our libraries it needs, so a file that needs two
        // adds 2. Without this count, a walk that found no such pair would pass unnoticed.
        std::size_t links = 0;
        for( const ElfFile &file : linkedFilesBelow( tree.root, faults ) )
        {
            // Programs built against an install elsewhere in the build tree
            // (the downstream project's, for one) find that install's copy.
            const bool ownFile = isBelow( file.path, tree.bin() ) || isBelow( file.path, tree.lib() );
            for( const std::string &name : file.needed )
            {
                if( !ours.count( name ) )
                {
                    continue;
                }
                ++links;
                // An empty path means that no run path folder holds the library. This is a fault
                // for every file, whichever tree its copy should come from.
                const std::filesystem::path found = findThroughRunPath( file, name );
                if( found.empty() )
                {
                    // The message prefers RUNPATH, as the loader does: it ignores RPATH when both
                    // are present.
                    faults.push_back( file.path.string() + " needs " + name + ", which its run path '" +
                                      file.runPath.value_or( file.rPath.value_or( "" ) ) + "' does not reach" );
                }
                else if( ownFile && !std::filesystem::equivalent( found, tree.lib() / name ) )
                {
                    // Reached only for files in the tree's own bin and lib folders. The comparison
                    // is by file identity, so a different spelling of the path or a link to the
                    // same file is accepted.
                    faults.push_back( file.path.string() + " takes " + name + " from " + found.string() +
                                      ", not from its own tree's " + tree.lib().string() );
                }
            }
        }
        EXPECT_TRUE( faults.empty() ) << faults.size() << " faults:" << joined( faults );
        // At least the tool and the libraries that need each other.
        EXPECT_GE( links, 3u );
    }
}
