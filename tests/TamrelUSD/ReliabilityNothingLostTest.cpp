// Nothing lost through the library: a file read in every way the library
// offers is never changed, in bytes or in time; and every writer that cannot
// finish its file (here because files may grow no further, as on a full
// disk) says so, and leaves the file that was there before as it was, with
// no partial or temporary file beside it.

#include "DirectorySnapshot.h"
#include "SceneCacheLayerTesting.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/MurmurHash.h"
#include "Tamrel/VectorTypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneCache.h"
#include "TamrelScene/SceneInterface.h"
#include "TamrelScene/SharedSceneInterfaces.h"

#include <pxr/base/gf/vec3d.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <sys/resource.h>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace Tamrel;
using namespace TamrelScene;
using namespace SceneCacheLayerTesting;
using namespace TestSupport;

namespace
{

namespace fs = std::filesystem;

// A mesh that moves over a second, under a transform with a tag.
void writeScene( SceneInterface &root )
{
    SceneInterfacePtr group = root.createChild( "group" );
    group->writeTags( { "hero" } );
    SceneInterfacePtr mesh = group->createChild( "mesh" );
    for( double t : { 0.0, 0.5, 1.0 } )
    {
        group->writeTransform( transformData( t ).get(), t );
        const float y = float( t );
        mesh->writeObject( make<MeshPrimitive>( new IntVectorData( { 3 } ), new IntVectorData( { 0, 1, 2 } ), "linear",
                                                new V3fVectorData( { { 0, y, 0 }, { 1, y, 0 }, { 0, y + 1, 0 } },
                                                                   GeometricData::Point ) )
                               .get(),
                           t );
    }
}

// Reads everything below `s` at several times.
void readAll( const ConstSceneInterfacePtr &s )
{
    for( double t : { 0.0, 0.25, 1.0 } )
    {
        s->readTransformAsMatrix( t );
        s->readBound( t );
        if( s->hasObject() )
        {
            s->readObject( t );
        }
        SceneInterface::NameList attributes;
        s->attributeNames( attributes );
        for( const auto &a : attributes )
        {
            s->readAttribute( a, t );
        }
        MurmurHash h;
        s->hash( SceneInterface::HierarchyHash, t, h );
    }
    SceneInterface::NameList tags;
    s->readTags( tags, SceneInterface::EveryTag );
    for( const auto &n : s->setNames() )
    {
        s->readSet( n );
    }
    SceneInterface::NameList children;
    s->childNames( children );
    for( const auto &c : children )
    {
        readAll( s->child( c ) );
    }
}

TEST( ReliabilityNothingLostTest, ReadingNeverChangesAFile )
{
    TempDir dir;
    for( const char *name : { "scene.usda", "scene.usdc", "scene.scc", "scene.lscc" } )
    {
        SceneInterfacePtr root = SceneInterface::create( dir.file( name ), IndexedIO::Write );
        writeScene( *root );
    }
    const TempDir elsewhere;
    const std::string exported = elsewhere.file( "copy.usda" );
    const auto before = snapshot( dir.path() );

    for( const char *name : { "scene.usda", "scene.usdc", "scene.scc", "scene.lscc" } )
    {
        SCOPED_TRACE( name );
        const std::string file = dir.file( name );
        // The host's registry, reading everything, and writing to what it
        // gives: the writes are refused, or kept in memory for USD files.
        {
            SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Read );
            readAll( root );
            try
            {
                root->child( "group" )->writeTags( { "more" } );
                root->createChild( "added" );
            }
            catch( const Tamrel::Exception & )
            {
            }
        }
        SharedSceneInterfaces::clear();
        if( std::string( name ) == "scene.lscc" )
        {
            continue;
        }
        // USD's own ways in: a stage read at every sample, and its layer
        // exported elsewhere.
        {
            const UsdStageRefPtr stage = UsdStage::Open( file );
            ASSERT_TRUE( stage );
            for( const UsdPrim &prim : stage->Traverse() )
            {
                for( const UsdAttribute &a : prim.GetAttributes() )
                {
                    std::vector<double> times;
                    a.GetTimeSamples( &times );
                    for( double t : times )
                    {
                        VtValue v;
                        a.Get( &v, t );
                    }
                }
            }
            EXPECT_TRUE( stage->GetRootLayer()->Export( exported ) );
            // Saving a layer with no changes writes nothing.
            EXPECT_TRUE( stage->GetRootLayer()->Save() );
        }
        fs::remove( exported );
    }
    EXPECT_EQ( changes( before, snapshot( dir.path() ) ), std::vector<std::string>() );
}

// Writes beyond `bytes` fail, as on a full disk, while it lives.
class FileSizeLimit
{
  public:
    explicit FileSizeLimit( rlim_t bytes )
    {
        m_signal = std::signal( SIGXFSZ, SIG_IGN );
        getrlimit( RLIMIT_FSIZE, &m_previous );
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit( RLIMIT_FSIZE, &limit );
    }
    ~FileSizeLimit()
    {
        setrlimit( RLIMIT_FSIZE, &m_previous );
        std::signal( SIGXFSZ, m_signal );
    }
    FileSizeLimit( const FileSizeLimit & ) = delete;
    FileSizeLimit &operator=( const FileSizeLimit & ) = delete;

  private:
    rlimit m_previous;
    void ( *m_signal )( int );
};

TEST( ReliabilityNothingLostTest, WritersThatCannotFinishSaySoAndKeepTheOldFile )
{
    TempDir dir;
    struct Case
    {
        std::string name;
        std::function<void( const std::string &file )> write;
        // What a writer that failed left: an exception, or a warning with
        // this context.
        bool throws;
        std::string warningContext;
    };
    const auto writeThroughHost = []( const std::string &file )
    {
        SceneInterfacePtr root = SceneInterface::create( file, IndexedIO::Write );
        writeScene( *root );
        if( auto *cache = runTimeCast<SceneCache>( root.get() ) )
        {
            cache->close();
        }
    };
    const auto exportLayer = []( const std::string &file )
    {
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        {
            SceneInterfacePtr root = new TamrelUSD::USDScene( stage, IndexedIO::Write );
            writeScene( *root );
        }
        if( !stage->GetRootLayer()->Export( file ) )
        {
            throw IOException( "the layer was not exported" );
        }
    };
    const std::vector<Case> cases = {
        { "scene cache through the registry", writeThroughHost, true, "" },
        { "USD text file through the registry", writeThroughHost, false, "USDScene" },
        { "USD crate file through the registry", writeThroughHost, false, "USDScene" },
        { "layer exported as a scene cache", exportLayer, true, "" },
    };
    const char *const files[] = { "out.scc", "out.usda", "out.usdc", "exported.scc" };

    for( std::size_t i = 0; i < cases.size(); ++i )
    {
        const Case &c = cases[i];
        SCOPED_TRACE( c.name );
        const std::string file = dir.file( files[i] );
        // A good file of the same name, from the same writer.
        c.write( file );
        SharedSceneInterfaces::clear();
        const auto before = snapshot( dir.path() );

        MessageCapture messages;
        UsdDiagnostics diagnostics;
        bool threw = false;
        {
            // Past the scene cache's header: the values of the small scene
            // already cross it while they are written (a scene cache stores
            // repeated values once, so its whole file is only a few hundred
            // bytes).
            const FileSizeLimit limit( 64 );
            try
            {
                c.write( file );
            }
            catch( const Tamrel::Exception &e )
            {
                threw = true;
                EXPECT_NE( std::string( e.what() ).find( "File too large" ), std::string::npos ) << e.what();
            }
        }
        EXPECT_EQ( threw, c.throws );
        if( !c.warningContext.empty() )
        {
            bool warned = false;
            for( const auto &m : messages.messages() )
            {
                warned = warned || ( m.context == c.warningContext &&
                                     m.text.find( "Failed to save USD file: '" + file + "'" ) != std::string::npos );
            }
            EXPECT_TRUE( warned );
            // USD says why in its own error.
            bool why = false;
            for( const std::string &e : diagnostics.errors() )
            {
                why = why || e.find( "File too large" ) != std::string::npos;
            }
            EXPECT_TRUE( why );
        }
        diagnostics.clear();
        SharedSceneInterfaces::clear();
        EXPECT_EQ( changes( before, snapshot( dir.path() ) ), std::vector<std::string>() );
        // The old file still reads whole.
        readAll( SceneInterface::create( file, IndexedIO::Read ) );
        SharedSceneInterfaces::clear();
    }

    // Without the limit, a writer replaces the file that was there.
    for( const char *name : { "out.scc", "out.usda", "out.usdc" } )
    {
        SCOPED_TRACE( name );
        SceneInterface::create( dir.file( name ), IndexedIO::Write )->createChild( "other" );
        SceneInterface::NameList children;
        SceneInterface::create( dir.file( name ), IndexedIO::Read )->childNames( children );
        EXPECT_EQ( children, SceneInterface::NameList{ "other" } );
    }
    EXPECT_EQ( snapshot( dir.path() ).size(), cases.size() );
}

} // namespace
