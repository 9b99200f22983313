#ifndef TAMREL_TESTS_USDSCENETESTSUPPORT_H
#define TAMREL_TESTS_USDSCENETESTSUPPORT_H

// What the USD scene tests share: capturing host messages, scratch
// directories, scenes over stages built in the tests, and a small object
// reader the tests register for a prim type of their own.

#include "MessageCapture.h"
#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/dictionary.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/cube.h>

#include <Imath/ImathMatrix.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace USDSceneTest
{

using TestSupport::MessageCapture;

/// A fresh directory, removed with everything in it at the end of the test.
class ScratchDirectory
{
  public:
    ScratchDirectory()
    {
        static std::atomic<int> g_count{ 0 };
        m_path = std::filesystem::path( ::testing::TempDir() ) /
                 ( "USDSceneTest-" + std::to_string( ::getpid() ) + "-" + std::to_string( g_count++ ) );
        std::filesystem::remove_all( m_path );
        std::filesystem::create_directories( m_path );
    }
    ~ScratchDirectory()
    {
        std::error_code ec;
        std::filesystem::remove_all( m_path, ec );
    }

    std::string file( const std::string &name ) const { return ( m_path / name ).string(); }
    const std::filesystem::path &path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

inline TamrelUSD::USDScenePtr sceneOf( const PXR_NS::UsdStageRefPtr &stage, unsigned openMode = 1 )
{
    return TamrelUSD::USDScenePtr( new TamrelUSD::USDScene( stage, openMode ) );
}

/// The location at a USD path text ("/a/b"), or null.
inline TamrelScene::SceneInterfacePtr locationAt( const TamrelScene::SceneInterfacePtr &root, const std::string &path )
{
    return root->scene( TamrelUSD::USDScene::fromUSD( PXR_NS::SdfPath( path ) ),
                        TamrelScene::SceneInterface::NullIfMissing );
}

/// A USD matrix as the host's: the same layout, value for value.
inline Imath::M44d toImath( const PXR_NS::GfMatrix4d &m )
{
    Imath::M44d result;
    for( int i = 0; i < 4; ++i )
    {
        for( int j = 0; j < 4; ++j )
        {
            result[i][j] = m[i][j];
        }
    }
    return result;
}

inline std::string pathText( const TamrelScene::SceneInterface &scene )
{
    TamrelScene::SceneInterface::Path p;
    scene.path( p );
    return TamrelUSD::USDScene::toUSD( p ).GetString();
}

inline std::vector<std::string> texts( const std::vector<Tamrel::InternedString> &names )
{
    return std::vector<std::string>( names.begin(), names.end() );
}

/// The paths of a set as texts, sorted.
inline std::vector<std::string> paths( const Tamrel::PathMatcher &set )
{
    std::vector<std::string> result;
    set.paths( result );
    return result;
}

// The tests' own prim types: registered readers are found by the exact
// type name, so these names keep the tests' readers away from every prim
// type a real converter might claim. USD's fallback prim types give them a
// schema (TamrelTestCube prims are cubes, and so imageable: locations).
inline const PXR_NS::TfToken &testCubeType()
{
    static const PXR_NS::TfToken g_type( "TamrelTestCube" );
    return g_type;
}

inline const PXR_NS::TfToken &testCylinderType()
{
    static const PXR_NS::TfToken g_type( "TamrelTestCylinder" );
    return g_type;
}

/// Declares the tests' prim types on the stage, with the schemas they stand
/// for.
inline void declareTestTypes( const PXR_NS::UsdStagePtr &stage )
{
    PXR_NS::VtDictionary fallbacks;
    fallbacks[testCubeType().GetString()] = PXR_NS::VtValue( PXR_NS::VtTokenArray{ PXR_NS::TfToken( "Cube" ) } );
    fallbacks[testCylinderType().GetString()] =
        PXR_NS::VtValue( PXR_NS::VtTokenArray{ PXR_NS::TfToken( "Cylinder" ) } );
    stage->SetMetadata( PXR_NS::UsdTokens->fallbackPrimTypes, fallbacks );
}

/// A prim of the tests' cube type at `path` (the types must be declared).
inline PXR_NS::UsdGeomCube defineTestCube( const PXR_NS::UsdStagePtr &stage, const PXR_NS::SdfPath &path )
{
    return PXR_NS::UsdGeomCube( stage->DefinePrim( path, testCubeType() ) );
}

// The test reader for cubes: the cube's size at the time code, as double
// data; it may vary when the size does.
inline Tamrel::ObjectPtr readCubeSize( PXR_NS::UsdGeomCube &cube, PXR_NS::UsdTimeCode time,
                                       const Tamrel::Canceller *canceller )
{
    Tamrel::Canceller::check( canceller );
    double size = 0;
    if( !cube.GetSizeAttr().Get( &size, time ) )
    {
        return nullptr;
    }
    return new Tamrel::DoubleData( size );
}

inline bool cubeSizeMightBeTimeVarying( PXR_NS::UsdGeomCube &cube )
{
    return cube.GetSizeAttr().ValueMightBeTimeVarying();
}

/// Registers the cube reader for the tests' cube type (again: registering
/// replaces, so every test that needs it says so itself).
inline void registerCubeReader()
{
    TamrelUSD::ObjectAlgo::ReaderDescription<PXR_NS::UsdGeomCube>( testCubeType(), &readCubeSize,
                                                                   &cubeSizeMightBeTimeVarying );
}

} // namespace USDSceneTest

#endif // TAMREL_TESTS_USDSCENETESTSUPPORT_H
