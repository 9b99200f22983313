#ifndef TAMREL_TESTS_XFORMOPORDER_H
#define TAMREL_TESTS_XFORMOPORDER_H

// The names of a prim's transform ops in their order, as USD composes them:
// what a test of the ops a transform is written as asks.

#include <pxr/base/tf/token.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/xformOp.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <string>
#include <vector>

namespace TestSupport
{

inline std::vector<PXR_NS::TfToken> xformOpOrder( const PXR_NS::UsdStagePtr &stage, const std::string &path )
{
    bool resetsXformStack = false;
    std::vector<PXR_NS::TfToken> result;
    for( const PXR_NS::UsdGeomXformOp &op : PXR_NS::UsdGeomXformable( stage->GetPrimAtPath( PXR_NS::SdfPath( path ) ) )
                                                .GetOrderedXformOps( &resetsXformStack ) )
    {
        result.push_back( op.GetName() );
    }
    return result;
}

} // namespace TestSupport

#endif // TAMREL_TESTS_XFORMOPORDER_H
