// Optimized builds of our programs and libraries carry the distribution's
// hardening: full RELRO with immediate binding, position-independent
// programs, stack protector, fortified libc calls, and control-flow
// protection in every object where the architecture has it.

#include "BuildTrees.h"
#include "ElfFile.h"

#include <elf.h>

#include <gtest/gtest.h>

#include <algorithm>

using namespace ElfTest;

namespace
{

bool imports( const ElfFile &file, const std::string &symbol )
{
    return std::find( file.imports.begin(), file.imports.end(), symbol ) != file.imports.end();
}

bool importsFortified( const ElfFile &file )
{
    return std::any_of( file.imports.begin(), file.imports.end(),
                        []( const std::string &name )
                        {
                            return name.size() > 6 && name.compare( 0, 2, "__" ) == 0 &&
                                   name.compare( name.size() - 4, 4, "_chk" ) == 0 && name != "__stack_chk_fail";
                        } );
}

} // namespace

TEST( Hardening, programsAndLibrariesAreHardened )
{
    if( !TAMREL_ELF_HARDENED )
    {
        GTEST_SKIP() << "this build is not hardened (a debug or sanitized build, or TAMRELUSD_HARDENING=OFF)";
    }
    for( const Tree &tree : trees() )
    {
        SCOPED_TRACE( tree.name );
        std::vector<std::string> faults;
        std::vector<ElfFile> files = linkedFilesBelow( tree.bin(), faults );
        for( ElfFile &library : linkedFilesBelow( tree.lib(), faults ) )
        {
            files.push_back( std::move( library ) );
        }
        EXPECT_TRUE( faults.empty() ) << faults.front();
        ASSERT_TRUE( std::any_of( files.begin(), files.end(),
                                  [&]( const ElfFile &file )
                                  { return std::filesystem::equivalent( file.path, tree.tool() ); } ) );
        std::size_t fortified = 0;
        for( const ElfFile &file : files )
        {
            SCOPED_TRACE( file.path.string() );
            EXPECT_TRUE( file.relro );
            EXPECT_TRUE( file.bindNow );
            EXPECT_TRUE( imports( file, "__stack_chk_fail" ) );
            if( file.interpreter )
            {
                EXPECT_EQ( file.type, unsigned( ET_DYN ) );
                EXPECT_TRUE( file.pie );
            }
            fortified += importsFortified( file );
        }
        // Calls are fortified only where the compiler knows the size of the
        // destination, so not every file has one; with _FORTIFY_SOURCE
        // unset none would.
        EXPECT_GT( fortified, 0u );
    }
}

TEST( Hardening, objectsHaveControlFlowProtection )
{
    if( !TAMREL_ELF_HARDENED || !TAMREL_ELF_CF_PROTECTION )
    {
        GTEST_SKIP() << "this build has no control-flow protection";
    }
    // The linker keeps the marking in a program only when every object it
    // links has it, the C run time's included, which not every distribution
    // builds so; our own objects are checked instead: those CMake compiled
    // for a target (in <target>.dir/), not those of projects built in the
    // build tree against an install (the downstream project's), which have
    // flags of their own.
    const std::filesystem::path root = trees().front().root;
    const auto ours = [&]( const std::filesystem::path &object )
    {
        if( object.string().find( ".dir/" ) == std::string::npos )
        {
            return false;
        }
        for( std::filesystem::path dir = object.parent_path(); dir != root && dir.has_relative_path();
             dir = dir.parent_path() )
        {
            if( std::filesystem::exists( dir / "CMakeCache.txt" ) )
            {
                return false;
            }
        }
        return true;
    };
    std::size_t objects = 0;
    for( const std::filesystem::path &path : elfFilesBelow( root ) )
    {
        const ElfFile file = readElf( path );
        if( file.type != ET_REL || !ours( path ) )
        {
            continue;
        }
        ++objects;
        constexpr unsigned both = GNU_PROPERTY_X86_FEATURE_1_IBT | GNU_PROPERTY_X86_FEATURE_1_SHSTK;
        EXPECT_EQ( file.x86Features & both, both ) << path;
    }
    EXPECT_GT( objects, 0u );
}
