#include "SkinningAlgo.h"

#include "AuthoredProperties.h"
#include "StageChanges.h"
#include "UsdErrors.h"

#include "Tamrel/Message.h"

#include <pxr/base/gf/matrix3d.h>
#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/primFlags.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/curves.h>
#include <pxr/usd/usdGeom/imageable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdSkel/animMapper.h>
#include <pxr/usd/usdSkel/animQuery.h>
#include <pxr/usd/usdSkel/bindingAPI.h>
#include <pxr/usd/usdSkel/blendShapeQuery.h>
#include <pxr/usd/usdSkel/cache.h>
#include <pxr/usd/usdSkel/root.h>
#include <pxr/usd/usdSkel/skeleton.h>
#include <pxr/usd/usdSkel/skeletonQuery.h>
#include <pxr/usd/usdSkel/skinningQuery.h>
#include <pxr/usd/usdSkel/utils.h>

#include <boost/format.hpp>

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using TamrelUSD::SkinningAlgo::Deformed;

namespace
{

// Skeleton and skinning queries are costly to build and stay valid between
// reads of any prim of a stage at any time, so they are kept, in one cache
// per stage, by a process-wide registry. A stage's cache goes when the
// stage does: a cache that outlived its stage would keep every skinned
// stage the process ever opened in memory, and would answer for a file
// opened again with what it held before. A cache is made again once the
// stage has changed: the queries it keeps hold what they found of the
// stage's values (which samples an attribute has, for one), and would
// answer for the stage as it was. Caches are shared out, so a reader keeps
// its cache even when the stage is released or changed meanwhile.
class SkelCaches
{
  public:
    std::shared_ptr<const UsdSkelCache> get( const UsdStagePtr &stage )
    {
        std::lock_guard<std::mutex> lock( m_mutex );
        for( auto it = m_caches.begin(); it != m_caches.end(); )
        {
            it = it->second.stage ? std::next( it ) : m_caches.erase( it );
        }
        // The weak pointer held in the entry keeps the identifier from being
        // given to another stage while the entry exists.
        Entry &entry = m_caches[stage.GetUniqueIdentifier()];
        if( !entry.cache || entry.changes->generation() != entry.generation )
        {
            entry.stage = stage;
            if( !entry.changes )
            {
                entry.changes = std::make_unique<TamrelUSD::StageChanges>( stage );
            }
            entry.generation = entry.changes->generation();
            entry.cache = std::make_shared<UsdSkelCache>();
        }
        return entry.cache;
    }

  private:
    struct Entry
    {
        UsdStagePtr stage;
        std::unique_ptr<TamrelUSD::StageChanges> changes;
        unsigned generation = 0;
        std::shared_ptr<const UsdSkelCache> cache;
    };

    std::mutex m_mutex;
    std::map<const void *, Entry> m_caches;
};

std::shared_ptr<const UsdSkelCache> skelCache( const UsdPrim &prim )
{
    // Made on first use, after USD's own state, it goes before that state at
    // exit.
    static SkelCaches g_skelCaches;
    return g_skelCaches.get( prim.GetStage() );
}

// Blend shapes resolved for one prim at one time.
struct BlendShapeWeights
{
    UsdSkelBlendShapeQuery query;
    VtFloatArray subShapeWeights;
    VtUIntArray blendShapeIndices;
    VtUIntArray subShapeIndices;
    std::vector<VtIntArray> pointIndices;
};

// The blend-shape weights of the bound animation in the prim's order of
// blend shapes, resolved into sub-shapes (inbetweens included). False when
// there are none to apply.
bool computeBlendShapeWeights( const UsdPrim &prim, const UsdSkelSkeletonQuery &skelQuery,
                               const UsdSkelSkinningQuery &skinningQuery, UsdTimeCode time, BlendShapeWeights &result )
{
    const UsdSkelAnimQuery &animQuery = skelQuery.GetAnimQuery();
    if( !animQuery )
    {
        return false;
    }
    VtFloatArray weights;
    if( !animQuery.ComputeBlendShapeWeights( &weights, time ) )
    {
        return false;
    }
    if( const UsdSkelAnimMapperRefPtr &mapper = skinningQuery.GetBlendShapeMapper() )
    {
        // Shapes of the prim that the animation does not drive stay at 0.
        VtFloatArray weightsForPrim;
        const float zero = 0.0f;
        if( !mapper->Remap( weights, &weightsForPrim, 1, &zero ) )
        {
            return false;
        }
        weights = std::move( weightsForPrim );
    }
    result.query = UsdSkelBlendShapeQuery( UsdSkelBindingAPI( prim ) );
    if( !result.query.ComputeSubShapeWeights( weights, &result.subShapeWeights, &result.blendShapeIndices,
                                              &result.subShapeIndices ) )
    {
        return false;
    }
    result.pointIndices = result.query.ComputeBlendShapePointIndices();
    return true;
}

// Whether UsdSkel deforms the prim's normals: vertex and varying normals,
// and the face-varying normals of a mesh. Others (uniform or constant, or
// face-varying on other prims) are left as they are authored.
bool normalsAreSkinned( const UsdGeomPointBased &pointBased )
{
    const TfToken interpolation = pointBased.GetNormalsInterpolation();
    return interpolation == UsdGeomTokens->vertex || interpolation == UsdGeomTokens->varying ||
           ( interpolation == UsdGeomTokens->faceVarying && pointBased.GetPrim().IsA<UsdGeomMesh>() );
}

// Skins normals with USD's own skinning. Face-varying normals of a mesh take
// their influences from the points of each face corner, which the skinning
// query does not do for them, so they go through USD's face-varying skinning
// with the mesh's face-vertex indices.
bool skinNormals( const UsdGeomPointBased &pointBased, const UsdSkelSkinningQuery &skinningQuery,
                  const VtMatrix4dArray &skinningTransforms, UsdTimeCode time, VtVec3fArray &normals )
{
    if( pointBased.GetNormalsInterpolation() != UsdGeomTokens->faceVarying || skinningQuery.IsRigidlyDeformed() )
    {
        return skinningQuery.ComputeSkinnedNormals( skinningTransforms, &normals, time );
    }

    const UsdGeomMesh mesh( pointBased.GetPrim() );
    VtIntArray faceVertexIndices;
    if( !mesh || !mesh.GetFaceVertexIndicesAttr().Get( &faceVertexIndices, time ) )
    {
        return false;
    }
    VtIntArray jointIndices;
    VtFloatArray jointWeights;
    if( !skinningQuery.ComputeJointInfluences( &jointIndices, &jointWeights, time ) )
    {
        return false;
    }
    // The skeleton's joint order to the prim's, as the skinning query does.
    VtMatrix4dArray transforms = skinningTransforms;
    if( const UsdSkelAnimMapperRefPtr &mapper = skinningQuery.GetJointMapper() )
    {
        if( !mapper->RemapTransforms( skinningTransforms, &transforms ) )
        {
            return false;
        }
    }
    VtMatrix3dArray normalTransforms( transforms.size() );
    for( size_t i = 0; i < transforms.size(); ++i )
    {
        normalTransforms[i] = transforms[i].ExtractRotationMatrix().GetInverse().GetTranspose();
    }
    const GfMatrix3d geomBindNormalTransform =
        skinningQuery.GetGeomBindTransform( time ).ExtractRotationMatrix().GetInverse().GetTranspose();
    return UsdSkelSkinFaceVaryingNormals( skinningQuery.GetSkinningMethod(), geomBindNormalTransform, normalTransforms,
                                          jointIndices, jointWeights, skinningQuery.GetNumInfluencesPerComponent(),
                                          faceVertexIndices, normals );
}

// What USD's extent plugins make of the prim's points as deformed, with the
// widths of points and curves.
bool extentOf( const UsdGeomPointBased &pointBased, UsdTimeCode time, const VtVec3fArray &points, VtVec3fArray &extent )
{
    const UsdPrim prim = pointBased.GetPrim();
    VtFloatArray widths;
    if( const UsdGeomPoints pointsSchema{ prim } )
    {
        return pointsSchema.GetWidthsAttr().Get( &widths, time )
                   ? UsdGeomPoints::ComputeExtent( points, widths, &extent )
                   : UsdGeomPointBased::ComputeExtent( points, &extent );
    }
    if( const UsdGeomCurves curves{ prim } )
    {
        curves.GetWidthsAttr().Get( &widths, time );
        return UsdGeomCurves::ComputeExtent( points, widths, &extent );
    }
    return UsdGeomPointBased::ComputeExtent( points, &extent );
}

// The extent of the points the calling thread deformed last, kept for the
// bound of the same prim at the same time: a location's object and then its
// bound, read as a conversion reads them, deform the points once.
struct LastDeformedExtent
{
    UsdStagePtr stage;
    unsigned generation = 0;
    SdfPath path;
    double time = 0.0;
    bool isDefault = false;
    VtVec3fArray extent;

    bool isOf( const UsdPrim &prim, unsigned stageGeneration, UsdTimeCode at ) const
    {
        return stage && stage == prim.GetStage() && generation == stageGeneration && path == prim.GetPath() &&
               isDefault == at.IsDefault() && ( at.IsDefault() || time == at.GetValue() );
    }
};

thread_local LastDeformedExtent g_lastDeformedExtent;

void rememberExtent( const UsdGeomPointBased &pointBased, UsdTimeCode time, const VtVec3fArray &extent )
{
    const UsdPrim prim = pointBased.GetPrim();
    g_lastDeformedExtent.stage = prim.GetStage();
    g_lastDeformedExtent.generation = TamrelUSD::ReaderMemo::of( prim ).generation();
    g_lastDeformedExtent.path = prim.GetPath();
    g_lastDeformedExtent.isDefault = time.IsDefault();
    g_lastDeformedExtent.time = time.IsDefault() ? 0.0 : time.GetValue();
    g_lastDeformedExtent.extent = extent;
}

bool deformAsUSD( const UsdGeomPointBased &pointBased, const UsdSkelRoot &skelRoot, UsdTimeCode time,
                  bool normalsFromPrimvar, const Tamrel::Canceller *canceller, Deformed &result )
{
    const UsdPrim prim = pointBased.GetPrim();

    Tamrel::Canceller::check( canceller );
    const UsdSkelSkeleton skeleton = UsdSkelBindingAPI( prim ).GetInheritedSkeleton();
    if( !skeleton )
    {
        return false;
    }
    const std::shared_ptr<const UsdSkelCache> cache = skelCache( prim );
    const UsdSkelSkeletonQuery skelQuery = cache->GetSkelQuery( skeleton );
    if( !skelQuery )
    {
        return false;
    }

    Tamrel::Canceller::check( canceller );
    VtMatrix4dArray skinningTransforms;
    if( !skelQuery.ComputeSkinningTransforms( &skinningTransforms, time ) )
    {
        return false;
    }

    Tamrel::Canceller::check( canceller );
    // The cache keeps the first skinning query it makes for a prim, so once
    // there is one a new traversal of the skeleton root would change
    // nothing: it is only walked for prims the cache has not seen.
    UsdSkelSkinningQuery skinningQuery = cache->GetSkinningQuery( prim );
    if( !skinningQuery )
    {
        cache->Populate( skelRoot, UsdTraverseInstanceProxies( UsdPrimDefaultPredicate ) );
        Tamrel::Canceller::check( canceller );
        skinningQuery = cache->GetSkinningQuery( prim );
    }
    if( !skinningQuery.GetPrim() )
    {
        return false;
    }

    Tamrel::Canceller::check( canceller );
    VtVec3fArray points;
    if( !pointBased.GetPointsAttr().Get( &points, time ) )
    {
        return false;
    }

    Tamrel::Canceller::check( canceller );
    BlendShapeWeights blendShapes;
    const bool hasBlendShapes =
        skinningQuery.HasBlendShapes() && computeBlendShapeWeights( prim, skelQuery, skinningQuery, time, blendShapes );
    bool blendShaped = false;
    if( hasBlendShapes )
    {
        // Shapes that do not fit the points (USD says why) are left out as a
        // whole rather than half applied, as USD's own baking does.
        VtVec3fArray deformed = points;
        if( blendShapes.query.ComputeDeformedPoints( blendShapes.subShapeWeights, blendShapes.blendShapeIndices,
                                                     blendShapes.subShapeIndices, blendShapes.pointIndices,
                                                     blendShapes.query.ComputeSubShapePointOffsets(), deformed ) )
        {
            points = std::move( deformed );
            blendShaped = true;
        }
    }

    // Normals follow the shapes too, where the shapes carry normal offsets
    // (USD defines them for vertex and varying normals only), whether or not
    // the point offsets fitted.
    VtVec3fArray normals;
    const bool hasNormals = !normalsFromPrimvar && pointBased.GetNormalsAttr().Get( &normals, time );
    bool normalsDeformed = false;
    if( hasNormals && hasBlendShapes )
    {
        const TfToken normalsInterpolation = pointBased.GetNormalsInterpolation();
        if( normalsInterpolation == UsdGeomTokens->vertex || normalsInterpolation == UsdGeomTokens->varying )
        {
            const std::vector<VtVec3fArray> normalOffsets = blendShapes.query.ComputeSubShapeNormalOffsets();
            for( const VtVec3fArray &offsets : normalOffsets )
            {
                if( !offsets.empty() )
                {
                    VtVec3fArray deformed = normals;
                    normalsDeformed = blendShapes.query.ComputeDeformedNormals(
                        blendShapes.subShapeWeights, blendShapes.blendShapeIndices, blendShapes.subShapeIndices,
                        blendShapes.pointIndices, normalOffsets, deformed );
                    if( normalsDeformed )
                    {
                        normals = std::move( deformed );
                    }
                    break;
                }
            }
        }
    }

    Tamrel::Canceller::check( canceller );
    if( !skinningQuery.HasJointInfluences() )
    {
        // Blend shapes alone: the shapes are offsets in the prim's own space,
        // and the result stays there.
        if( !blendShaped && !normalsDeformed )
        {
            return false;
        }
        result.points = std::move( points );
        if( normalsDeformed )
        {
            result.normals = Deformed::Normals::Values;
            result.normalValues = std::move( normals );
        }
        else if( !normalsFromPrimvar )
        {
            result.normals = Deformed::Normals::Attribute;
        }
        return true;
    }

    if( !skinningQuery.ComputeSkinnedPoints( skinningTransforms, &points, time ) )
    {
        return false;
    }

    // Skinning leaves the points in the skeleton's space (the geometry bind
    // transform is part of it). The skeleton's transform places them in the
    // world; the inverse of the prim's own brings them into the prim's
    // space, where the host applies that transform again. That is where
    // UsdSkel's baking puts them, whatever the prim's transform is.
    Tamrel::Canceller::check( canceller );
    const GfMatrix4d primToWorld = pointBased.ComputeLocalToWorldTransform( time );
    double determinant = 0;
    const GfMatrix4d worldToPrim = primToWorld.GetInverse( &determinant, 0.0 );
    if( determinant == 0.0 )
    {
        // A flat prim transform has no inverse to bring the points back.
        return false;
    }
    const GfMatrix4d skelToPrim =
        UsdGeomImageable( skelQuery.GetPrim() ).ComputeLocalToWorldTransform( time ) * worldToPrim;
    for( GfVec3f &point : points )
    {
        point = GfVec3f( skelToPrim.Transform( point ) );
    }

    result.points = std::move( points );

    if( !hasNormals )
    {
        return true;
    }
    if( !normalsAreSkinned( pointBased ) )
    {
        // Left as authored, in the prim's space, as UsdSkel leaves them.
        result.normals = Deformed::Normals::Values;
        result.normalValues = std::move( normals );
        return true;
    }
    Tamrel::Canceller::check( canceller );
    if( skinNormals( pointBased, skinningQuery, skinningTransforms, time, normals ) )
    {
        Tamrel::Canceller::check( canceller );
        // The same way as the points, as normals transform: by the inverse
        // transpose.
        const GfMatrix3d normalTransform = skelToPrim.ExtractRotationMatrix().GetInverse().GetTranspose();
        for( GfVec3f &normal : normals )
        {
            normal = normal * normalTransform;
        }
        result.normals = Deformed::Normals::Values;
        result.normalValues = std::move( normals );
    }
    return true;
}

// USD's skinning takes the world transforms of the skeleton and of the
// prim; an op USD cannot apply (a float in a rotateXYZ) it takes for the
// identity after posting an error. The points are those USD computes, and
// its errors a warning quoting USD's reason, so that one bad op fails no
// read of the rest of the file.
bool deform( const UsdGeomPointBased &pointBased, const UsdSkelRoot &skelRoot, UsdTimeCode time,
             bool normalsFromPrimvar, const Tamrel::Canceller *canceller, Deformed &result )
{
    TfErrorMark errors;
    const bool deformed = deformAsUSD( pointBased, skelRoot, time, normalsFromPrimvar, canceller, result );
    if( errors.IsClean() )
    {
        return deformed;
    }
    Tamrel::msg( Tamrel::MessageLevel::Warning, "USDScene",
                 boost::format( "\"%1%\" is skinned as USD skins it, in spite of what USD reports (%2%)" ) %
                     pointBased.GetPath().GetString() % TamrelUSD::UsdErrors::takeReasons( errors ) );
    return deformed;
}

} // namespace

namespace TamrelUSD
{
namespace SkinningAlgo
{

UsdSkelRoot skelRootOf( const UsdPrim &prim )
{
    if( !prim || prim.IsPseudoRoot() )
    {
        return UsdSkelRoot();
    }
    const SdfPath path = ReaderMemo::of( prim ).ofAncestors( prim ).skelRoot;
    return path.IsEmpty() ? UsdSkelRoot() : UsdSkelRoot( prim.GetStage()->GetPrimAtPath( path ) );
}

bool computeDeformedExtent( const UsdGeomPointBased &pointBased, UsdTimeCode time, VtVec3fArray &extent )
{
    const UsdPrim prim = pointBased.GetPrim();
    const UsdSkelRoot skelRoot = skelRootOf( prim );
    if( !skelRoot )
    {
        return false;
    }
    if( g_lastDeformedExtent.isOf( prim, ReaderMemo::of( prim ).generation(), time ) )
    {
        extent = g_lastDeformedExtent.extent;
        return true;
    }
    Deformed deformed;
    // The normals play no part in the bound.
    if( !deform( pointBased, skelRoot, time, /* normalsFromPrimvar */ true, nullptr, deformed ) ||
        !extentOf( pointBased, time, deformed.points, extent ) )
    {
        return false;
    }
    rememberExtent( pointBased, time, extent );
    return true;
}

bool computeDeformed( const UsdGeomPointBased &pointBased, const UsdSkelRoot &skelRoot, UsdTimeCode time,
                      bool normalsFromPrimvar, const Tamrel::Canceller *canceller, Deformed &result )
{
    if( !deform( pointBased, skelRoot, time, normalsFromPrimvar, canceller, result ) )
    {
        return false;
    }
    VtVec3fArray extent;
    if( extentOf( pointBased, time, result.points, extent ) )
    {
        rememberExtent( pointBased, time, extent );
    }
    return true;
}

bool skeletonAnimationMightBeTimeVarying( const UsdPrim &prim )
{
    const UsdSkelSkeleton skeleton = UsdSkelBindingAPI( prim ).GetInheritedSkeleton();
    if( !skeleton )
    {
        return false;
    }
    const UsdSkelSkeletonQuery skelQuery = skelCache( prim )->GetSkelQuery( skeleton );
    if( !skelQuery )
    {
        return false;
    }
    const UsdSkelAnimQuery &animQuery = skelQuery.GetAnimQuery();
    return animQuery &&
           ( animQuery.JointTransformsMightBeTimeVarying() || animQuery.BlendShapeWeightsMightBeTimeVarying() );
}

} // namespace SkinningAlgo
} // namespace TamrelUSD
