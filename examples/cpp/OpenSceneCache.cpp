// Opens a host scene cache as a USD stage: USD reads it through the
// library's scene-cache file format, found through its plug-in registry.
#include "TamrelUSD/PlugRegistration.h"

#include <pxr/usd/usd/primRange.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/mesh.h>

#include <iostream>

PXR_NAMESPACE_USING_DIRECTIVE

int main( int argc, char **argv )
{
    if( argc != 2 )
    {
        std::cerr << "usage: OpenSceneCache FILE.scc\n";
        return 2;
    }
    // Makes USD's plug-in registry aware of the scene-cache format. USD's own
    // tools, which do not link the library, find it through
    // PXR_PLUGINPATH_NAME instead.
    TamrelUSD::PlugRegistration::registerPlugins();
    const UsdStageRefPtr stage = UsdStage::Open( argv[1] );
    if( !stage )
    {
        std::cerr << "cannot open " << argv[1] << "\n";
        return 1;
    }
    std::cout << "frames " << stage->GetStartTimeCode() << " to " << stage->GetEndTimeCode() << " at "
              << stage->GetTimeCodesPerSecond() << " a second\n";
    for( const UsdPrim &prim : stage->Traverse() )
    {
        std::cout << prim.GetPath() << " (" << prim.GetTypeName() << ")";
        if( const UsdGeomMesh mesh{ prim } )
        {
            VtVec3fArray points;
            mesh.GetPointsAttr().Get( &points, stage->GetStartTimeCode() );
            std::cout << ": " << points.size() << " points";
        }
        std::cout << "\n";
    }
    return 0;
}
