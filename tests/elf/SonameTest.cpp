// Our shared libraries carry versioned sonames with the usual links, and
// everything that links them records the versioned name.

#include "BuildTrees.h"
#include "ElfFile.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace ElfTest;

TEST( Sonames, areVersionedWithTheUsualLinks )
{
    for( const Tree &tree : trees() )
    {
        for( const std::string &name : libraryNames() )
        {
            SCOPED_TRACE( tree.name + " " + name );
            // lib<name>.so.<ABI> -> lib<name>.so.<release>, the file itself,
            // and lib<name>.so, the name linkers look for, -> the same file.
            const std::filesystem::path sonameLink = tree.lib() / sonameOf( name );
            const std::filesystem::path linkerName = tree.lib() / ( "lib" + name + ".so" );
            ASSERT_TRUE( std::filesystem::is_symlink( sonameLink ) ) << sonameLink;
            ASSERT_TRUE( std::filesystem::is_symlink( linkerName ) ) << linkerName;
            const std::filesystem::path library = std::filesystem::canonical( sonameLink );
            EXPECT_EQ( library.filename(), "lib" + name + ".so." TAMREL_ELF_VERSION );
            EXPECT_FALSE( std::filesystem::is_symlink( library ) );
            EXPECT_TRUE( std::filesystem::equivalent( linkerName, library ) );
            EXPECT_EQ( readElf( library ).soname.value_or( "(none)" ), sonameOf( name ) );
        }
    }
}

TEST( Sonames, areWhatProgramsAndLibrariesRecord )
{
    for( const Tree &tree : trees() )
    {
        SCOPED_TRACE( tree.name );
        const ElfFile tool = readElf( tree.tool() );
        EXPECT_NE( std::find( tool.needed.begin(), tool.needed.end(), sonameOf( "TamrelUSD" ) ), tool.needed.end() );
        const ElfFile usd = readElf( tree.lib() / sonameOf( "TamrelUSD" ) );
        for( const std::string name : { "Tamrel", "TamrelScene" } )
        {
            EXPECT_NE( std::find( usd.needed.begin(), usd.needed.end(), sonameOf( name ) ), usd.needed.end() ) << name;
        }
        // No file of the tree records an unversioned name of ours, which
        // only a development install provides.
        std::vector<std::string> faults;
        for( const ElfFile &file : linkedFilesBelow( tree.root, faults ) )
        {
            for( const std::string &name : libraryNames() )
            {
                const std::string unversioned = "lib" + name + ".so";
                EXPECT_EQ( std::find( file.needed.begin(), file.needed.end(), unversioned ), file.needed.end() )
                    << file.path << " needs " << unversioned;
            }
        }
        EXPECT_TRUE( faults.empty() ) << faults.front();
    }
}
