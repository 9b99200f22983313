/*
 * Checks that SharedSceneInterfaces hands out one shared scene per file, reopens files that
 * changed and does not remember failures. The tests write small real scene files, each with a
 * recognisable translation, and compare both the pointers returned and the values read through
 * them. The cache is static and outlives a single test, so the fixture clears it before and after
 * each one.
 */
#include "TamrelScene/SharedSceneInterfaces.h"
#include "MakeValue.h"

#include "Tamrel/Exception.h"
#include "Tamrel/SimpleTypedData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace Tamrel;
using namespace TamrelScene;

namespace
{

using TestSupport::make;

class SharedSceneInterfacesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        SharedSceneInterfaces::clear();
        std::string pattern = ( std::filesystem::temp_directory_path() / "SharedSceneTestXXXXXX" ).string();
        // mkdtemp replaces the X characters in place and creates the directory, so the pattern has
        // to be a writable string.
        m_dir = ::mkdtemp( pattern.data() );
    }
    void TearDown() override
    {
        // Drops the cached scenes before their files are deleted.
        SharedSceneInterfaces::clear();
        std::filesystem::remove_all( m_dir );
    }

    // Writes a scene with one child "c" moved by tx along x, so reading the translation back tells
    // which version of a file was opened. The scenes are temporaries, so nothing here still holds
    // the writer when the name is returned.
    std::string write( const std::string &name, double tx )
    {
        const std::string fileName = ( m_dir / name ).string();
        Imath::M44d m;
        m.setTranslation( Imath::V3d( tx, 0, 0 ) );
        SceneInterface::create( fileName, IndexedIO::Write )
            ->createChild( "c" )
            ->writeTransform( make<M44dData>( m ).get(), 0 );
        return fileName;
    }

    std::filesystem::path m_dir;
};

TEST_F( SharedSceneInterfacesTest, OneScenePerFile )
{
    const std::string a = write( "a.scc", 1 );
    const std::string b = write( "b.scc", 2 );
    ConstSceneInterfacePtr a1 = SharedSceneInterfaces::get( a );
    EXPECT_EQ( SharedSceneInterfaces::get( a ), a1 );
    ConstSceneInterfacePtr b1 = SharedSceneInterfaces::get( b );
    EXPECT_NE( b1, a1 );
    EXPECT_EQ( b1->child( "c" )->readTransformAsMatrix( 0 ).translation(), Imath::V3d( 2, 0, 0 ) );
    EXPECT_EQ( SharedSceneInterfaces::numScenes(), 2u );

    // Rewritten and forgotten: the next request sees the new file, holders
    // of the old scene keep reading it.
    write( "a.scc", 5 );
    SharedSceneInterfaces::erase( a );
    ConstSceneInterfacePtr a2 = SharedSceneInterfaces::get( a );
    // a1 is still held, so the new scene cannot have been given its address, and different
    // pointers do mean a second open.
    EXPECT_NE( a2, a1 );
    EXPECT_EQ( a2->child( "c" )->readTransformAsMatrix( 0 ).translation(), Imath::V3d( 5, 0, 0 ) );
    EXPECT_EQ( a1->child( "c" )->readTransformAsMatrix( 0 ).translation(), Imath::V3d( 1, 0, 0 ) );

    SharedSceneInterfaces::clear();
    EXPECT_EQ( SharedSceneInterfaces::numScenes(), 0u );
    // Clearing must forget b even though its file did not change and b1 still holds the old scene.
    EXPECT_NE( SharedSceneInterfaces::get( b ), b1 );
}

// Without being told: a file written again (replaced, or rewritten in place
// to the same size within the same second) is opened again, and a file that
// is gone is not read from its old scene.
TEST_F( SharedSceneInterfacesTest, ARewrittenFileIsOpenedAgain )
{
    const std::string a = write( "a.scc", 1 );
    const ConstSceneInterfacePtr first = SharedSceneInterfaces::get( a );
    EXPECT_EQ( SharedSceneInterfaces::get( a ), first );

    write( "a.scc", 2 );
    const ConstSceneInterfacePtr replaced = SharedSceneInterfaces::get( a );
    EXPECT_NE( replaced, first );
    EXPECT_EQ( replaced->child( "c" )->readTransformAsMatrix( 0 ).translation(), Imath::V3d( 2, 0, 0 ) );
    EXPECT_EQ( SharedSceneInterfaces::get( a ), replaced );
    // The reopened scene took the place of the old entry and was not added beside it.
    EXPECT_EQ( SharedSceneInterfaces::numScenes(), 1u );

    // The same bytes copied over the file keep its inode and size; only its
    // modification time says it was written.
    const std::string b = write( "b.scc", 3 );
    std::filesystem::copy_file( b, a, std::filesystem::copy_options::overwrite_existing );
    EXPECT_EQ( SharedSceneInterfaces::get( a )->child( "c" )->readTransformAsMatrix( 0 ).translation(),
               Imath::V3d( 3, 0, 0 ) );

    std::filesystem::remove( a );
    // The scene was cached a moment ago, so this fails only if the file is looked at on every
    // request.
    EXPECT_THROW( SharedSceneInterfaces::get( a ), IOException );
}

TEST_F( SharedSceneInterfacesTest, FailuresAreThrownAndNotRemembered )
{
    const std::string missing = ( m_dir / "later.scc" ).string();
    EXPECT_THROW( SharedSceneInterfaces::get( missing ), IOException );
    EXPECT_THROW( SharedSceneInterfaces::get( ( m_dir / "x.unknown" ).string() ), IOException );
    // Neither the missing file nor the unknown extension may leave an entry behind.
    EXPECT_EQ( SharedSceneInterfaces::numScenes(), 0u );
    write( "later.scc", 3 );
    // The same name failed above and must now be tried afresh.
    EXPECT_TRUE( SharedSceneInterfaces::get( missing )->hasChild( "c" ) );
}

TEST_F( SharedSceneInterfacesTest, ConcurrentRequestsShareOneScene )
{
    std::vector<std::string> files;
    for( int i = 0; i < 4; ++i )
    {
        files.push_back( write( "f" + std::to_string( i ) + ".scc", i ) );
    }
    // Sized before the threads start, and each thread appends only to its own element, so no lock
    // is needed.
    std::vector<std::vector<ConstSceneInterfacePtr>> results( 8 );
    std::vector<std::thread> threads;
    for( std::size_t t = 0; t < results.size(); ++t )
    {
        threads.emplace_back(
            [&, t]()
            {
                for( int repeat = 0; repeat < 50; ++repeat )
                {
                    for( std::size_t f = 0; f < files.size(); ++f )
                    {
                        // Start from different files in each thread.
                        const std::size_t i = ( f + t ) % files.size();
                        ConstSceneInterfacePtr s = SharedSceneInterfaces::get( files[i] );
                        results[t].push_back( s );
                        if( s->child( "c" )->readTransformAsMatrix( 0 ).translation().x != static_cast<double>( i ) )
                        {
                            // A wrong translation is noted as a null entry, which the main thread
                            // reports after the join.
                            results[t].push_back( nullptr );
                        }
                    }
                }
            } );
    }
    for( auto &t : threads )
    {
        t.join();
    }
    EXPECT_EQ( SharedSceneInterfaces::numScenes(), files.size() );
    for( const auto &r : results )
    {
        for( const auto &s : r )
        {
            ASSERT_TRUE( s );
            // Each collected pointer must be the scene cached now, so all threads got the same one
            // for a file and none was opened twice and handed out.
            EXPECT_EQ( s, SharedSceneInterfaces::get( s->fileName() ) );
        }
    }
}

} // namespace
