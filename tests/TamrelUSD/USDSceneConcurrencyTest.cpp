// Several threads reading one USD file at once, each through location
// objects of its own, against a reading made by one thread alone.

#include "USDSceneTestSupport.h"

#include "TamrelUSD/USDScene.h"

#include "Tamrel/MurmurHash.h"

#include "TamrelScene/SceneInterface.h"

#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/work/threadLimits.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/collectionAPI.h>
#include <pxr/usd/usd/modelAPI.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/camera.h>
#include <pxr/usd/usdGeom/cube.h>
#include <pxr/usd/usdGeom/pointInstancer.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace USDSceneTest;
using TamrelScene::SceneInterface;
using TamrelScene::SceneInterfacePtr;
using TamrelUSD::USDScene;

#if defined( __SANITIZE_THREAD__ )
#define TAMREL_THREAD_SANITIZER 1
#elif defined( __has_feature )
#if __has_feature( thread_sanitizer )
#define TAMREL_THREAD_SANITIZER 1
#endif
#endif

namespace
{

const double g_times[] = { 0.0, 0.5, 1.0 };
const int g_numThreads = 8;

// Groups of leaves with animated cubes, attributes, collections at two
// levels, cameras, a point instancer and instances of one prototype.
void makeFile( const std::string &fileName )
{
    const UsdStageRefPtr stage = UsdStage::CreateNew( fileName );
    stage->SetTimeCodesPerSecond( 24 );
    declareTestTypes( stage );
    // USD gives no fallback types to prims inside prototypes: a plain cube.
    UsdGeomCube::Define( stage, SdfPath( "/prototype/cube" ) ).CreateSizeAttr().Set( 3.0 );
    stage->GetPrimAtPath( SdfPath( "/prototype" ) ).SetSpecifier( SdfSpecifierClass );

    for( int g = 0; g < 6; ++g )
    {
        const SdfPath group( "/group" + std::to_string( g ) );
        const UsdGeomXform xform = UsdGeomXform::Define( stage, group );
        xform.AddTranslateOp().Set( GfVec3d( g, 0, 0 ), UsdTimeCode( g * 4 ) );
        UsdModelAPI( xform.GetPrim() ).SetKind( TfToken( g % 2 ? "group" : "assembly" ) );
        SdfPathVector tagged;
        for( int l = 0; l < 5; ++l )
        {
            const SdfPath leaf = group.AppendChild( TfToken( "leaf" + std::to_string( l ) ) );
            const UsdGeomCube cube = defineTestCube( stage, leaf );
            cube.CreateSizeAttr().Set( 1.0 + l, UsdTimeCode( 0 ) );
            cube.GetSizeAttr().Set( 2.0 + l * g, UsdTimeCode( 24 ) );
            cube.CreateExtentAttr().Set( VtArray<GfVec3f>{ GfVec3f( -l ), GfVec3f( l ) } );
            cube.CreateVisibilityAttr().Set( l % 2 ? UsdGeomTokens->invisible : UsdGeomTokens->inherited,
                                             UsdTimeCode( 12 ) );
            cube.GetPrim()
                .CreateAttribute( TfToken( "user:index" ), SdfValueTypeNames->Int, true )
                .Set( g * 10 + l, UsdTimeCode( l ) );
            if( ( g + l ) % 3 == 0 )
            {
                tagged.push_back( leaf );
            }
            if( l == 2 )
            {
                const UsdCollectionAPI own = UsdCollectionAPI::Apply( cube.GetPrim(), TfToken( "inner" ) );
                own.CreateExpansionRuleAttr( VtValue( UsdTokens->explicitOnly ) );
                own.CreateIncludesRel().SetTargets( { leaf } );
            }
        }
        UsdGeomCamera::Define( stage, group.AppendChild( TfToken( "camera" ) ) );
        const UsdPrim instance = UsdGeomXform::Define( stage, group.AppendChild( TfToken( "instance" ) ) ).GetPrim();
        instance.GetReferences().AddInternalReference( SdfPath( "/prototype" ) );
        instance.SetInstanceable( true );

        const UsdCollectionAPI collection =
            UsdCollectionAPI::Apply( xform.GetPrim(), TfToken( g % 2 ? "odd" : "even" ) );
        collection.CreateExpansionRuleAttr( VtValue( UsdTokens->explicitOnly ) );
        collection.CreateIncludesRel().SetTargets( tagged );
    }
    UsdGeomPointInstancer::Define( stage, SdfPath( "/group3/instancer" ) );
    stage->Save();
}

std::string joined( const std::vector<std::string> &v )
{
    std::string result;
    for( const std::string &s : v )
    {
        result += s + ",";
    }
    return result;
}

std::string objectText( const Tamrel::ConstObjectPtr &object )
{
    return object ? std::string( object->typeName() ) + ":" + object->hash().toString() : "null";
}

// Everything a location answers, as text, by path. Children are visited
// starting at a different one for each `rotation`, so that threads meet
// the same prims and tags in different orders.
void describe( const SceneInterfacePtr &location, const std::vector<Tamrel::InternedString> &tags,
               const std::vector<Tamrel::InternedString> &setNames, int rotation,
               std::map<std::string, std::string> &result )
{
    std::ostringstream out;
    out.precision( 17 );

    SceneInterface::NameList childNames;
    location->childNames( childNames );
    out << "children " << joined( texts( childNames ) ) << "\n";

    // Asked in the caller's order, written in a fixed one.
    std::vector<std::string> tagLines;
    for( const Tamrel::InternedString &tag : tags )
    {
        std::ostringstream line;
        line << "tag " << tag << " " << location->hasTag( tag, SceneInterface::LocalTag )
             << location->hasTag( tag, SceneInterface::DescendantTag )
             << location->hasTag( tag, SceneInterface::AncestorTag ) << "\n";
        tagLines.push_back( line.str() );
    }
    std::sort( tagLines.begin(), tagLines.end() );
    out << joined( tagLines ) << "\n";
    SceneInterface::NameList readTags;
    location->readTags( readTags, SceneInterface::EveryTag );
    out << "tags " << joined( texts( readTags ) ) << "\n";
    out << "sets " << joined( texts( location->setNames( false ) ) ) << "\n";
    for( const Tamrel::InternedString &name : setNames )
    {
        out << "set " << name << " " << joined( paths( location->readSet( name, true ) ) ) << "\n";
        Tamrel::MurmurHash h;
        location->hashSet( name, h );
        out << "set hash " << name << " " << h << "\n";
    }

    SceneInterface::NameList attributeNames;
    location->attributeNames( attributeNames );
    out << "object " << location->hasObject() << "\n";
    for( double time : g_times )
    {
        out << "at " << time << "\n";
        out << "object " << objectText( location->readObject( time ) ) << "\n";
        for( const Tamrel::InternedString &name : attributeNames )
        {
            out << "attribute " << name << " " << objectText( location->readAttribute( name, time ) ) << "\n";
        }
        const Imath::Box3d bound = location->readBound( time );
        out << "bound " << bound.min << " " << bound.max << "\n";
        out << "transform " << location->readTransformAsMatrix( time ) << "\n";
        for( int kind = SceneInterface::TransformHash; kind <= SceneInterface::HierarchyHash; ++kind )
        {
            Tamrel::MurmurHash h;
            location->hash( static_cast<SceneInterface::HashType>( kind ), time, h );
            out << "hash " << kind << " " << h << "\n";
        }
    }
    result[pathText( *location )] = out.str();

    const std::size_t n = childNames.size();
    for( std::size_t i = 0; i < n; ++i )
    {
        const Tamrel::InternedString &name = childNames[( i + rotation ) % n];
        describe( location->child( name ), tags, setNames, rotation, result );
    }
}

std::map<std::string, std::string> describeAll( const SceneInterfacePtr &root, int rotation )
{
    // Tags are asked for in a different order too.
    SceneInterface::NameList tags;
    root->readTags( tags, SceneInterface::DescendantTag );
    std::rotate( tags.begin(), tags.begin() + rotation % tags.size(), tags.end() );
    const SceneInterface::NameList setNames = root->setNames( true );
    std::map<std::string, std::string> result;
    describe( root, tags, setNames, rotation, result );
    return result;
}

TEST( USDSceneConcurrencyTest, threadsReadingOneFileSeeWhatOneThreadSees )
{
#ifdef TAMREL_THREAD_SANITIZER
    // USD's own parallel work (composition, saving) hands data between TBB
    // workers in ways the sanitizer cannot see, neither being built with it:
    // that work stays on the calling threads here. The threads below still
    // read the file at once.
    const unsigned concurrencyLimit = WorkGetConcurrencyLimit();
    WorkSetConcurrencyLimit( 1 );
    const std::shared_ptr<void> restoreLimit( nullptr, [concurrencyLimit]( void * )
                                              { WorkSetConcurrencyLimit( concurrencyLimit ); } );
#endif
    registerCubeReader();
    ScratchDirectory dir;
    const std::string file = dir.file( "shared.usdc" );
    makeFile( file );

    // The reference comes from the file opened on its own, so the threads
    // below fill the tag cache of theirs from nothing. It stays open: USD's
    // path hashes, which the location hashes use, hold only while the paths
    // live.
    const SceneInterfacePtr referenceRoot = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    const std::map<std::string, std::string> reference = describeAll( referenceRoot, 0 );
    // The root, 6 groups of 5 leaves, a camera and an instance with its cube, and the instancer.
    ASSERT_EQ( reference.size(), 1u + 6 * 9 + 1 );
    EXPECT_NE( reference.at( "/" ).find( "tag odd" ), std::string::npos );
    EXPECT_NE( reference.at( "/group3/leaf2" ).find( "set inner /" ), std::string::npos );

    const SceneInterfacePtr root = SceneInterface::create( file, Tamrel::IndexedIO::Read );
    std::vector<std::map<std::string, std::string>> results( g_numThreads );
    std::vector<std::exception_ptr> errors( g_numThreads );
    std::atomic<int> waiting{ g_numThreads };
    std::vector<std::thread> threads;
    for( int t = 0; t < g_numThreads; ++t )
    {
        threads.emplace_back(
            [&, t]
            {
                try
                {
                    const SceneInterfacePtr own = root->scene( SceneInterface::rootPath );
                    --waiting;
                    while( waiting.load() > 0 )
                    {
                        std::this_thread::yield();
                    }
                    results[t] = describeAll( own, t );
                }
                catch( ... )
                {
                    errors[t] = std::current_exception();
                }
            } );
    }
    for( std::thread &thread : threads )
    {
        thread.join();
    }

    for( int t = 0; t < g_numThreads; ++t )
    {
        ASSERT_FALSE( errors[t] ) << "thread " << t;
        ASSERT_EQ( results[t].size(), reference.size() ) << "thread " << t;
        for( const auto &[path, description] : reference )
        {
            EXPECT_EQ( results[t].at( path ), description ) << "thread " << t << " at " << path;
        }
    }
}

} // namespace
