// USD's implicit shapes read as host meshes. USD is the judge of every
// shape: its extent computation on the same prim gives the bound, its mesh
// validation judges the tessellation written back as a USD mesh, and the
// faces must face away from the shape's centre.

#include "ConverterTesting.h"
#include "USDSceneTestSupport.h"
#include "UsdTestAssets.h"

#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/ShapeAlgo.h"
#include "TamrelUSD/TimeCodeAlgo.h"
#include "TamrelUSD/USDScene.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/IndexedIO.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/SceneInterface.h"

#include <pxr/base/gf/vec3f.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/plane.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

// Each test turns a few lines of scene text into a stage, takes the prim at "/shape", reads it
// through the converter and hands the resulting mesh to the expect helpers. The helpers take
// different sides of one mesh: its bound against the extent, its topology after a round trip, and
// its winding together with its normals. One table of shapes and axes drives the static checks,
// while animation, damage, primvars and cancellation have smaller tables of their own. The last
// two tests go through a scene opened from a file instead. An ASSERT inside a helper leaves that
// helper alone, so the calling test goes on after the failure is recorded.
PXR_NAMESPACE_USING_DIRECTIVE

using namespace ConverterTesting;
using TamrelScene::MeshPrimitive;
using TamrelScene::MeshPrimitivePtr;
using TamrelScene::PrimitiveVariable;

namespace
{

// The order matters: axisIndex() maps these names to the components 0, 1 and 2, and the animated
// test picks an axis by frame number modulo 3.
const char *const g_axes[] = { "X", "Y", "Z" };

// A prim of `type` at "/shape" holding the attribute lines `body`.
UsdStageRefPtr shapeStage( const std::string &type, const std::string &body )
{
    // The body may hold several attribute lines joined by newlines, or be empty, which leaves the
    // shape with its schema's fallback values. With "Cube" and "double size = 3" the text is a
    // Cube prim holding that single line.
    return stageFromText( "def " + type + " \"shape\"\n{\n" + body + "\n}\n" );
}

UsdPrim shapeOf( const UsdStageRefPtr &stage )
{
    return stage->GetPrimAtPath( SdfPath( "/shape" ) );
}

// The minimum and maximum corners USD gives for the prim at `time`. A failed computation is
// recorded but still returns whatever the array holds, perhaps nothing, so callers check for two
// elements before they index it.
VtVec3fArray usdExtent( const UsdPrim &prim, UsdTimeCode time )
{
    VtVec3fArray extent;
    // The schema object tests true only for a valid prim that is a Plane; other shapes fall
    // through to the plug-in computation below.
    if( const UsdGeomPlane plane{ prim } )
    {
        // OpenUSD 24.08's extent plug-in for planes reads their parameters
        // at the default time whatever the time asked; the schema's own
        // computation, given the values at the time, is the answer.
        double width = 0, length = 0;
        TfToken axis;
        // The reads stop at the first that fails, leaving the later values at zero or empty. The
        // failure is recorded here, and the computation below still runs on what was read.
        EXPECT_TRUE( plane.GetWidthAttr().Get( &width, time ) && plane.GetLengthAttr().Get( &length, time ) &&
                     plane.GetAxisAttr().Get( &axis, time ) );
        EXPECT_TRUE( UsdGeomPlane::ComputeExtent( width, length, axis, &extent ) );
        return extent;
    }
    // This runs the extent function registered for the prim's type, so the answer comes from the
    // shape's parameters and not from an authored extent attribute.
    EXPECT_TRUE( UsdGeomBoundable::ComputeExtentFromPlugins( UsdGeomBoundable( prim ), time, &extent ) )
        << prim.GetPath();
    EXPECT_EQ( extent.size(), 2u );
    return extent;
}

GfVec3f toGf( const Imath::V3f &v )
{
    return GfVec3f( v.x, v.y, v.z );
}

// The host mesh's bound is the extent USD computes for the prim.
void expectBoundIsUsdExtent( const MeshPrimitive &mesh, const UsdPrim &prim, UsdTimeCode time )
{
    // The comparison is exact, without tolerance. A mesh passes only if it has points at the very
    // extremes of the shape, rounded to the same floats: a cube of size 0.3 must reach the float
    // USD gets for 0.15. The caller must have read the mesh at this same `time`, which is used
    // here for the extent alone.
    const VtVec3fArray extent = usdExtent( prim, time );
    ASSERT_EQ( extent.size(), 2u );
    const Imath::Box3f bound = mesh.bound();
    EXPECT_EQ( toGf( bound.min ), extent[0] ) << prim.GetPath() << " at " << time;
    EXPECT_EQ( toGf( bound.max ), extent[1] ) << prim.GetPath() << " at " << time;
}

// The mesh written back as a USD mesh is one USD accepts, and every
// variable has the size its interpolation asks.
void expectValidTopology( const MeshPrimitive &mesh )
{
    // A new stage for each call keeps the path "/mesh" free, however many meshes one test checks.
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    const UsdGeomMesh usdMesh( write( mesh, stage, "/mesh" ) );
    ASSERT_TRUE( usdMesh );
    VtIntArray counts, indices;
    VtVec3fArray points;
    ASSERT_TRUE( usdMesh.GetFaceVertexCountsAttr().Get( &counts ) );
    ASSERT_TRUE( usdMesh.GetFaceVertexIndicesAttr().Get( &indices ) );
    ASSERT_TRUE( usdMesh.GetPointsAttr().Get( &points ) );
    std::string reason;
    // USD checks that the counts add up to the number of indices and that the indices lie within
    // the points. It looks at neither area nor winding, so a shape collapsed to a point can still
    // pass; expectOutward() covers the direction of the faces.
    EXPECT_TRUE( UsdGeomMesh::ValidateTopology( indices, counts, points.size(), &reason ) ) << reason;
    // Normals with no authored interpolation count as per vertex in USD, so this passes only if
    // the interpolation was written along with them.
    EXPECT_EQ( usdMesh.GetNormalsInterpolation(), UsdGeomTokens->faceVarying );

    for( const auto &[name, variable] : mesh.variables )
    {
        EXPECT_TRUE( mesh.isPrimitiveVariableValid( variable ) ) << name;
    }
}

// Every face of some area faces away from `centre` (through its centroid)
// or, when `direction` is not zero, along it; the normals given at its
// corners are unit length and on the same side.
void expectOutward( const MeshPrimitive &mesh, const Imath::V3d &direction = Imath::V3d( 0 ) )
{
    // Walks the faces with one running offset, takes each face's normal from its winding, and
    // compares that with the outward direction and with the stored normals. Without a `direction`,
    // outward means away from the origin, so the shape must surround the origin of its own space.
    // A plane passes through the origin, where a centroid gives no side, and therefore needs a
    // `direction`.
    const std::vector<int> &counts = mesh.verticesPerFace()->readable();
    const std::vector<int> &ids = mesh.vertexIds()->readable();
    const auto *pData = mesh.variableData<Tamrel::V3fVectorData>( "P", PrimitiveVariable::Vertex );
    const auto *nData = mesh.variableData<Tamrel::V3fVectorData>( "N", PrimitiveVariable::FaceVarying );
    ASSERT_TRUE( pData && nData );
    const std::vector<Imath::V3f> &p = pData->readable();
    const std::vector<Imath::V3f> &n = nData->readable();
    // With one normal to each face corner, the same corner index serves both `ids` and `n` below.
    ASSERT_EQ( n.size(), ids.size() );

    const Imath::Box3f bound = mesh.bound();
    // The diagonal of the bound, used to scale the area threshold so that it suits tiny and huge
    // shapes alike.
    const double size = Imath::V3d( bound.size() ).length();
    // Index of the current face's first corner. It advances by the face's vertex count at the end
    // of each round, for skipped faces too, or all later faces would read the wrong corners.
    size_t corner = 0;
    int facesTested = 0;
    for( size_t face = 0; face < counts.size(); ++face )
    {
        // Summing over the edges gives a vector along the face normal whose length is twice the
        // area. It also works for quads with two corners in one place, where a cross product of
        // two edges could vanish. For (0,0,0), (1,0,0), (0,1,0) the z terms are 0, 1 and 0, so the
        // result is (0,0,1): counter-clockwise seen from +z, area one half.
        Imath::V3d newell( 0 ), centroid( 0 );
        for( int i = 0; i < counts[face]; ++i )
        {
            const Imath::V3d a( p[ids[corner + i]] );
            // The modulo closes the loop: in a quad the edge from corner 3 ends at corner 0.
            const Imath::V3d b( p[ids[corner + ( i + 1 ) % counts[face]]] );
            newell += Imath::V3d( ( a.y - b.y ) * ( a.z + b.z ), ( a.z - b.z ) * ( a.x + b.x ),
                                  ( a.x - b.x ) * ( a.y + b.y ) );
            centroid += a;
        }
        centroid /= counts[face];
        for( int i = 0; i < counts[face]; ++i )
        {
            // Checked before the area test, so even the corners of collapsed faces need unit
            // normals.
            EXPECT_NEAR( n[corner + i].length(), 1.0, 1e-6 ) << "corner " << corner + i;
        }
        // A face with no area has no direction to test, such as those at the tip of a cone or in
        // the side of a capsule of height 0. The sum is an area, hence the square of the size: for
        // a bound of 2 by 2 by 2 the square is 12 and the threshold 1.2e-8.
        if( newell.length() > 1e-9 * size * size )
        {
            ++facesTested;
            const Imath::V3d away = direction == Imath::V3d( 0 ) ? centroid : direction;
            EXPECT_GT( newell.dot( away ), 0 ) << "face " << face;
            for( int i = 0; i < counts[face]; ++i )
            {
                // The stored normal need only lie on the same side as the face, not be parallel to
                // it, which leaves room for smooth normals on curved sides.
                EXPECT_GT( newell.dot( Imath::V3d( n[corner + i] ) ), 0 ) << "face " << face << " corner " << i;
            }
        }
        corner += counts[face];
    }
    // Without this, a mesh with no faces, or with collapsed ones only, would pass having tested
    // nothing.
    EXPECT_GT( facesTested, 0 );
}

// Whatever is neither "X" nor "Y" counts as Z, so pass only names from g_axes.
int axisIndex( const std::string &axis )
{
    return axis == "X" ? 0 : axis == "Y" ? 1 : 2;
}

// One row of the static table: a USD type name and the attributes to author on it, with flags for
// how the test runs and judges it.
struct ShapeCase
{
    const char *type;
    // Attribute lines; "AXIS" stands for the axis of the case.
    std::string body;
    // Without an axis the test runs the case once instead of three times.
    bool hasAxis;
    // A capsule's bound is USD's extent only when its radii are equal: for
    // unequal ones USD bounds both ends by the larger sphere.
    bool tight = true;
};

// Replaces the first "AXIS" only, so a body may hold no more than one. With "Y", the line uniform
// token axis = "AXIS" becomes uniform token axis = "Y"; a body without the word comes back
// unchanged.
std::string withAxis( std::string body, const std::string &axis )
{
    const size_t at = body.find( "AXIS" );
    if( at != std::string::npos )
    {
        body.replace( at, 4, axis );
    }
    return body;
}

const std::vector<ShapeCase> &shapeCases()
{
    // Built on the first call and kept, so the reference returned stays valid. Rows that leave out
    // the last value get `tight` as true.
    static const std::vector<ShapeCase> g_cases = {
        { "Cube", "", false },
        { "Cube", "double size = 0.3", false },
        { "Cylinder", "uniform token axis = \"AXIS\"", true },
        { "Cylinder", "double height = 3\ndouble radius = 0.25\nuniform token axis = \"AXIS\"", true },
        { "Cylinder_1", "uniform token axis = \"AXIS\"", true },
        { "Cylinder_1",
          "double height = 2\ndouble radiusTop = 0\ndouble radiusBottom = 1.5\nuniform token axis = \"AXIS\"", true },
        { "Cylinder_1",
          "double height = 0.7\ndouble radiusTop = 2\ndouble radiusBottom = 0.5\nuniform token axis = \"AXIS\"", true },
        { "Cone", "uniform token axis = \"AXIS\"", true },
        { "Cone", "double height = 0.5\ndouble radius = 3\nuniform token axis = \"AXIS\"", true },
        { "Capsule", "uniform token axis = \"AXIS\"", true },
        // A capsule without a side is a sphere.
        { "Capsule", "double height = 0\ndouble radius = 1.1\nuniform token axis = \"AXIS\"", true },
        { "Capsule", "double height = 4\ndouble radius = 0.3\nuniform token axis = \"AXIS\"", true },
        { "Capsule_1", "uniform token axis = \"AXIS\"", true },
        { "Capsule_1",
          "double height = 2\ndouble radiusTop = 0.25\ndouble radiusBottom = 0.75\nuniform token axis = \"AXIS\"", true,
          false },
        // The bottom sphere lies inside the top one.
        { "Capsule_1",
          "double height = 1\ndouble radiusTop = 3\ndouble radiusBottom = 0.5\nuniform token axis = \"AXIS\"", true,
          false },
        { "Plane", "uniform token axis = \"AXIS\"", true },
        { "Plane", "double width = 3\ndouble length = 0.5\nuniform token axis = \"AXIS\"", true },
    };
    return g_cases;
}

// The bound of a capsule of unequal radii lies within USD's extent, reaching
// it across the axis and at the larger sphere's end.
void expectBoundWithinUsdExtent( const MeshPrimitive &mesh, const UsdPrim &prim, int axis )
{
    // For height 2, radiusTop 0.25 and radiusBottom 0.75, USD reaches 1 + 0.75 = 1.75 both ways
    // along the axis. The mesh must go down to exactly -1.75, since the bottom sphere is the
    // larger, while its top may stop anywhere short of 1.75.
    const VtVec3fArray extent = usdExtent( prim, UsdTimeCode::Default() );
    ASSERT_EQ( extent.size(), 2u );
    const Imath::Box3f bound = mesh.bound();
    double radiusTop = 0, radiusBottom = 0;
    prim.GetAttribute( TfToken( "radiusTop" ) ).Get( &radiusTop );
    prim.GetAttribute( TfToken( "radiusBottom" ) ).Get( &radiusBottom );
    for( int i = 0; i < 3; ++i )
    {
        EXPECT_GE( bound.min[i], extent[0][i] ) << i;
        EXPECT_LE( bound.max[i], extent[1][i] ) << i;
    }
    if( radiusTop > radiusBottom )
    {
        EXPECT_EQ( bound.max[axis], extent[1][axis] );
    }
    else
    {
        EXPECT_EQ( bound.min[axis], extent[0][axis] );
    }
}

TEST( ShapeAlgoTest, EveryShapeOnEveryAxisIsTheShapeUsdBounds )
{
    for( const ShapeCase &c : shapeCases() )
    {
        for( const char *axis : g_axes )
        {
            // The body of such a case has no axis to replace, so the three rounds would be
            // identical; the "Z" round stands for them all.
            if( !c.hasAxis && axis != std::string( "Z" ) )
            {
                continue;
            }
            const std::string body = withAxis( c.body, axis );
            SCOPED_TRACE( std::string( c.type ) + " " + body );
            // The stage is held in a variable for the whole round because a prim does not keep its
            // stage alive.
            const UsdStageRefPtr stage = shapeStage( c.type, body );
            const UsdPrim prim = shapeOf( stage );

            // The capture and the error mark both start after the stage is built and before the
            // read, so they cover what reading the shape reports.
            MessageCapture messages;
            TfErrorMark errors;
            const MeshPrimitivePtr mesh = read<MeshPrimitive>( prim );
            ASSERT_TRUE( mesh );
            EXPECT_TRUE( messages.texts().empty() );
            EXPECT_TRUE( errors.IsClean() );
            EXPECT_EQ( mesh->interpolation(), "linear" );

            if( c.tight )
            {
                expectBoundIsUsdExtent( *mesh, prim, UsdTimeCode::Default() );
            }
            else
            {
                expectBoundWithinUsdExtent( *mesh, prim, axisIndex( axis ) );
            }
            expectValidTopology( *mesh );
            // Left at zero for closed shapes, which makes expectOutward() measure from the origin.
            // A plane on "Y" gets (0,1,0), so its faces must look along the positive axis.
            Imath::V3d planeNormal( 0 );
            if( c.type == std::string( "Plane" ) )
            {
                planeNormal[axisIndex( axis )] = 1;
            }
            expectOutward( *mesh, planeNormal );

            // The same parameters give the same mesh every time.
            EXPECT_TRUE( equalObjects( mesh.get(), read<MeshPrimitive>( prim ).get() ) );
        }
    }
}

// The topology depends only on the kind of shape: an animated shape keeps
// its faces from frame to frame, as motion blur and deformers need.
TEST( ShapeAlgoTest, TheTopologyOfAKindNeverChanges )
{
    // The first mesh of each row is the reference for the others. The later ones include zero
    // sizes and very unequal radii, so collapsed faces have to stay in the mesh: dropping them
    // would change the counts and indices.
    const TfToken z = UsdGeomTokens->z;
    const std::vector<std::vector<MeshPrimitivePtr>> kinds = {
        { TamrelUSD::ShapeAlgo::cylinder( 2, 1, 1, z ), TamrelUSD::ShapeAlgo::cylinder( 0, 0, 3, z ) },
        { TamrelUSD::ShapeAlgo::cone( 2, 1, z ), TamrelUSD::ShapeAlgo::cone( 0, 0, z ) },
        { TamrelUSD::ShapeAlgo::capsule( 2, 1, 1, z ), TamrelUSD::ShapeAlgo::capsule( 0.5, 3, 0.1, z ),
          TamrelUSD::ShapeAlgo::capsule( 0, 0, 0, z ) },
    };
    for( const auto &meshes : kinds )
    {
        for( const MeshPrimitivePtr &mesh : meshes )
        {
            EXPECT_EQ( mesh->verticesPerFace()->readable(), meshes[0]->verticesPerFace()->readable() );
            EXPECT_EQ( mesh->vertexIds()->readable(), meshes[0]->vertexIds()->readable() );
            expectValidTopology( *mesh );
        }
    }
}

// Parameters animated over whole frames, read at each frame's time in
// seconds at common rates through the library's one seconds-to-time-code
// rule. The axis is a token, held from one sample to the next: read a hair
// before its frame it would be the previous one's.
TEST( ShapeAlgoTest, AnimatedShapesAtEveryFrame )
{
    // A shape type and the names of its length attributes. A name's position in `lengths` also
    // offsets its values, so that two lengths of one shape differ.
    struct Animated
    {
        const char *type;
        std::vector<const char *> lengths;
        bool hasAxis;
    };
    const Animated kinds[] = {
        { "Cube", { "size" }, false },
        { "Cylinder", { "height", "radius" }, true },
        { "Cylinder_1", { "height", "radiusTop", "radiusBottom" }, true },
        { "Cone", { "height", "radius" }, true },
        { "Capsule", { "height", "radius" }, true },
        { "Capsule_1", { "height", "radiusTop", "radiusBottom" }, true },
        { "Plane", { "width", "length" }, true },
    };
    // A multiple of three, so each axis comes up in ten frames.
    constexpr int frames = 30;
    for( const double fps : { 23.976, 24.0, 25.0, 30.0, 48.0 } )
    {
        for( const Animated &kind : kinds )
        {
            SCOPED_TRACE( std::string( kind.type ) + " at " + std::to_string( fps ) );
            std::string body;
            int n = 0;
            for( const char *length : kind.lengths )
            {
                // Writes one sample per frame as text. Names starting with "radius" get 0.5 +
                // 0.125 f, the rest 1 + 0.37 f + n: at frame 2 a plane has width 1.74 and length
                // 2.74, so swapping the two would show in the bound.
                body += std::string( "double " ) + length + ".timeSamples = {";
                for( int f = 1; f <= frames; ++f )
                {
                    // Capsule_1's radii stay equal, so that USD's extent is
                    // its bound.
                    const double value =
                        std::string( length ).rfind( "radius", 0 ) == 0 ? 0.5 + 0.125 * f : 1 + 0.37 * f + n;
                    body += std::to_string( f ) + ": " + std::to_string( value ) + ", ";
                }
                body += "}\n";
                ++n;
            }
            if( kind.hasAxis )
            {
                // The axis changes at each frame, running Y, Z, X from frame 1, so that reading a
                // neighbouring frame turns the shape.
                body += "uniform token axis.timeSamples = {";
                for( int f = 1; f <= frames; ++f )
                {
                    body += std::to_string( f ) + ": \"" + g_axes[f % 3] + "\", ";
                }
                body += "}\n";
            }
            const UsdStageRefPtr stage = shapeStage( kind.type, body );
            // Samples are keyed by time code, so setting the rate after loading moves none of
            // them. It changes only how long a frame lasts: at 25, frame 5 falls at 0.2 seconds.
            stage->SetTimeCodesPerSecond( fps );
            const UsdPrim prim = shapeOf( stage );
            EXPECT_TRUE( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( prim ) );

            for( int f = 1; f <= frames; ++f )
            {
                SCOPED_TRACE( f );
                const double seconds = f / fps;
                const MeshPrimitivePtr direct =
                    read<MeshPrimitive>( prim, TamrelUSD::TimeCodeAlgo::toTimeCode( seconds, fps ) );
                ASSERT_TRUE( direct );
                // The extent is taken at the whole frame, not at the converted time, so a
                // conversion that falls just short is caught: below frame 3 the axis is still the
                // Z of frame 2, whereas frame 3 has X.
                expectBoundIsUsdExtent( *direct, prim, UsdTimeCode( f ) );
            }
        }
    }
}

// Damaged parameters: a warning naming the prim and the reason, no object,
// and nothing thrown or reported to USD.
TEST( ShapeAlgoTest, DamagedParametersGiveAWarningAndNoObject )
{
    struct Case
    {
        const char *type;
        const char *body;
        const char *warning;
    };
    // The last capsule row passes each number on its own but fails in sum: 3e38 and 1e38 both fit
    // a float, yet the top would lie at 0.5e38 + 3e38 = 3.5e38, above the float limit of about
    // 3.4e38. Axis names are case sensitive, so "x" is refused like "W".
    const Case cases[] = {
        { "Cube", "double size = -1", "Ignoring Cube \"/shape\": size -1 is negative" },
        { "Cube", "double size = nan", "Ignoring Cube \"/shape\": size nan is not a finite number" },
        { "Cube", "double size = None", "Ignoring Cube \"/shape\": its size has no double value" },
        // Of another type than the schema's.
        { "Cube", "float size = 2", "Ignoring Cube \"/shape\": its size has no double value" },
        { "Cylinder", "double radius = inf", "Ignoring Cylinder \"/shape\": radius inf is not a finite number" },
        { "Cylinder", "uniform token axis = None", "Ignoring Cylinder \"/shape\": its axis has no token value" },
        { "Cylinder_1", "double radiusTop = -0.5", "Ignoring Cylinder_1 \"/shape\": radiusTop -0.5 is negative" },
        { "Cylinder_1", "double radiusBottom = None",
          "Ignoring Cylinder_1 \"/shape\": its radiusBottom has no double value" },
        { "Cone", "double height = -inf", "Ignoring Cone \"/shape\": height -inf is not a finite number" },
        { "Cone", "uniform token axis = \"W\"", "Ignoring Cone \"/shape\": axis \"W\" is not X, Y or Z" },
        { "Capsule", "double height = -2", "Ignoring Capsule \"/shape\": height -2 is negative" },
        { "Capsule", "double radius = 1e300",
          "Ignoring Capsule \"/shape\": it is too large for single-precision points" },
        { "Capsule_1", "uniform token axis = \"x\"", "Ignoring Capsule_1 \"/shape\": axis \"x\" is not X, Y or Z" },
        { "Capsule_1", "double radiusTop = 3e38\ndouble height = 1e38",
          "Ignoring Capsule_1 \"/shape\": it is too large for single-precision points" },
        { "Plane", "double width = -3", "Ignoring Plane \"/shape\": width -3 is negative" },
        { "Plane", "double length = None", "Ignoring Plane \"/shape\": its length has no double value" },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( std::string( c.type ) + " " + c.body );
        const UsdStageRefPtr stage = shapeStage( c.type, c.body );
        MessageCapture messages;
        TfErrorMark errors;
        EXPECT_FALSE( TamrelUSD::ObjectAlgo::readObject( shapeOf( stage ), UsdTimeCode::Default(), nullptr ) );
        EXPECT_TRUE( messages.onlyWarning( "USDScene", c.warning ) );
        EXPECT_TRUE( errors.IsClean() );
        // The prim still counts as one with an object, as for every reader.
        EXPECT_TRUE( TamrelUSD::ObjectAlgo::canReadObject( shapeOf( stage ) ) );
    }
}

// Called directly, the tessellators throw on bad arguments, where reading a prim with such values
// gives a warning and no object. The width or length of 1e39 is a finite double but too large for
// a float.
TEST( ShapeAlgoTest, TessellatingRefusesWhatNoShapeHas )
{
    const TfToken z = UsdGeomTokens->z;
    EXPECT_THROW( TamrelUSD::ShapeAlgo::cube( -1 ), Tamrel::InvalidArgumentException );
    EXPECT_THROW( TamrelUSD::ShapeAlgo::cylinder( 1, NAN, 1, z ), Tamrel::InvalidArgumentException );
    EXPECT_THROW( TamrelUSD::ShapeAlgo::cone( 1, 1, TfToken() ), Tamrel::InvalidArgumentException );
    EXPECT_THROW( TamrelUSD::ShapeAlgo::capsule( 1, 1, -1, z ), Tamrel::InvalidArgumentException );
    EXPECT_THROW( TamrelUSD::ShapeAlgo::plane( 1, 1e39, z ), Tamrel::InvalidArgumentException );
}

// Primvars as every reader reads them, but only constant ones: others would
// need points or faces the shape does not have.
TEST( ShapeAlgoTest, ConstantPrimvarsCross )
{
    // A cube has 8 points and 6 faces, so the two refused primvars have just the sizes that would
    // fit. It is their interpolation that rules them out, not their length. The first two have
    // none authored, which in USD means constant.
    const UsdStageRefPtr stage = stageFromText( R"(
def Cube "shape"
{
    color3f[] primvars:displayColor = [(1, 0.5, 0)]
    float primvars:temperature = 36.6
    float[] primvars:perPoint = [1, 2, 3, 4, 5, 6, 7, 8] (interpolation = "vertex")
    float[] primvars:perFace = [1, 2, 3, 4, 5, 6] (interpolation = "uniform")
}
def Mesh "mesh"
{
    int[] faceVertexCounts = [3]
    int[] faceVertexIndices = [0, 1, 2]
    point3f[] points = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
}
)" );
    MessageCapture messages;
    const MeshPrimitivePtr mesh = read<MeshPrimitive>( shapeOf( stage ) );
    ASSERT_TRUE( mesh );
    // The order counts in this comparison: "perFace" is expected first although it is authored
    // after "perPoint".
    EXPECT_EQ( messages.warnings( "USDScene" ),
               ( std::vector<std::string>{
                   "Ignoring primitive variable \"perFace\" of Cube \"/shape\": only constant primvars apply to an "
                   "implicit shape",
                   "Ignoring primitive variable \"perPoint\" of Cube \"/shape\": only constant primvars apply to an "
                   "implicit shape" } ) );

    // The display colour arrives under the host name "Cs", and its array of one element as a
    // single colour rather than a vector.
    const auto *cs = mesh->variableData<Tamrel::Color3fData>( "Cs", PrimitiveVariable::Constant );
    ASSERT_TRUE( cs );
    EXPECT_EQ( cs->readable(), Imath::Color3f( 1, 0.5f, 0 ) );
    const auto *temperature = mesh->variableData<Tamrel::FloatData>( "temperature", PrimitiveVariable::Constant );
    ASSERT_TRUE( temperature );
    EXPECT_EQ( temperature->readable(), 36.6f );
    // "P", "N", "Cs" and "temperature": the refused primvars leave no entry behind.
    EXPECT_EQ( mesh->variables.size(), 4u );

    // "P" as the mesh reader gives it, "N" as normals.
    const MeshPrimitivePtr usdMesh = read<MeshPrimitive>( stage->GetPrimAtPath( SdfPath( "/mesh" ) ) );
    ASSERT_TRUE( usdMesh );
    const auto *p = mesh->variableData<Tamrel::V3fVectorData>( "P", PrimitiveVariable::Vertex );
    const auto *meshP = usdMesh->variableData<Tamrel::V3fVectorData>( "P", PrimitiveVariable::Vertex );
    ASSERT_TRUE( p && meshP );
    EXPECT_EQ( p->getInterpretation(), meshP->getInterpretation() );
    const auto *n = mesh->variableData<Tamrel::V3fVectorData>( "N", PrimitiveVariable::FaceVarying );
    ASSERT_TRUE( n );
    EXPECT_EQ( n->getInterpretation(), Tamrel::GeometricData::Normal );

    // Written back as a USD mesh, the colour is its display colour.
    const UsdStageRefPtr written = UsdStage::CreateInMemory();
    const UsdGeomMesh writtenMesh( write( *mesh, written, "/mesh" ) );
    VtVec3fArray colors;
    ASSERT_TRUE( writtenMesh.GetDisplayColorPrimvar().Get( &colors ) );
    EXPECT_EQ( colors, VtVec3fArray( { GfVec3f( 1, 0.5f, 0 ) } ) );
}

TEST( ShapeAlgoTest, TimeVariation )
{
    struct Case
    {
        const char *type;
        const char *body;
        bool varying;
    };
    // Each varying row animates a single attribute, so overlooking any one of them fails its own
    // row. An animated primvar counts as much as a parameter of the shape, while a constant one
    // leaves the object static.
    const Case cases[] = {
        { "Cube", "double size = 3", false },
        { "Cube", "double size.timeSamples = { 1: 2, 2: 3 }", true },
        { "Cube", "float primvars:heat.timeSamples = { 1: 2, 2: 3 }", true },
        { "Cylinder", "uniform token axis.timeSamples = { 1: \"X\", 2: \"Y\" }", true },
        { "Cylinder_1", "double radiusBottom.timeSamples = { 1: 2, 2: 3 }", true },
        { "Cone", "double height = 1\ndouble radius = 2", false },
        { "Capsule", "double radius.timeSamples = { 1: 2, 2: 3 }", true },
        { "Capsule_1", "double radiusTop.timeSamples = { 1: 2, 2: 3 }", true },
        { "Plane", "double length.timeSamples = { 1: 2, 2: 3 }", true },
        { "Plane", "color3f[] primvars:displayColor = [(1, 0, 0)]", false },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( std::string( c.type ) + " " + c.body );
        const UsdStageRefPtr stage = shapeStage( c.type, c.body );
        EXPECT_EQ( TamrelUSD::ObjectAlgo::objectMightBeTimeVarying( shapeOf( stage ) ), c.varying );
    }
}

TEST( ShapeAlgoTest, Cancellation )
{
    // Cancelled before any read begins, so the outcome does not depend on timing. Each kind must
    // notice it, even with nothing authored and little to compute.
    Tamrel::Canceller canceller;
    canceller.cancel();
    for( const char *type : { "Cube", "Cylinder", "Cylinder_1", "Cone", "Capsule", "Capsule_1", "Plane" } )
    {
        const UsdStageRefPtr stage = shapeStage( type, "" );
        EXPECT_THROW( TamrelUSD::ObjectAlgo::readObject( shapeOf( stage ), UsdTimeCode::Default(), &canceller ),
                      Tamrel::Cancelled )
            << type;
    }
}

// A file with every kind of shape, opened as a host scene: each location
// holds its mesh.
TEST( ShapeAlgoTest, EveryKindThroughTheUsdScene )
{
    USDSceneTest::ScratchDirectory directory;
    const std::string file = directory.file( "shapes.usda" );
    {
        // The inner scope closes the stream, and so flushes the file, before anything opens it.
        // The raw string starts right at its parenthesis because the header has to be the first
        // thing in the file.
        std::ofstream out( file );
        out << R"(#usda 1.0
(
    upAxis = "Y"
)
def Xform "shapes"
{
    def Cube "cube"
    {
        double size = 1.5
    }
    def Cylinder "cylinder"
    {
        double radius = 0.5
        uniform token axis = "Y"
    }
    def Cylinder_1 "cylinder1"
    {
        double radiusTop = 0.25
        uniform token axis = "X"
    }
    def Cone "cone"
    {
        double height = 3
    }
    def Capsule "capsule"
    {
        double height = 1
        uniform token axis = "Y"
    }
    def Capsule_1 "capsule1"
    {
        double radiusTop = 0.75
        double radiusBottom = 0.75
    }
    def Plane "plane"
    {
        double width = 4
        uniform token axis = "Y"
    }
}
)";
    }
    // Opened a second time directly through USD, to supply the extents the host scene's meshes are
    // compared with.
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const TamrelScene::SceneInterfacePtr root = TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Read );
    const TamrelScene::SceneInterfacePtr shapes = USDSceneTest::locationAt( root, "/shapes" );
    ASSERT_TRUE( shapes );
    TamrelScene::SceneInterface::NameList names;
    shapes->childNames( names );
    // The names must come in the order of the file, not sorted.
    EXPECT_EQ( USDSceneTest::texts( names ), ( std::vector<std::string>{ "cube", "cylinder", "cylinder1", "cone",
                                                                         "capsule", "capsule1", "plane" } ) );
    for( const Tamrel::InternedString &name : names )
    {
        SCOPED_TRACE( name.string() );
        const TamrelScene::ConstSceneInterfacePtr location = shapes->child( name );
        EXPECT_TRUE( location->hasObject() );
        const auto mesh = Tamrel::runTimeCast<const MeshPrimitive>( location->readObject( 0 ) );
        ASSERT_TRUE( mesh );
        // The exact comparison suits "capsule1" too, because its two radii are equal at 0.75.
        // Nothing in the file is animated, so time 0 stands for all times.
        expectBoundIsUsdExtent( *mesh, stage->GetPrimAtPath( SdfPath( "/shapes/" + name.string() ) ),
                                UsdTimeCode( 0 ) );
    }
}

// OpenUSD's own file for its extent plug-ins: animated cubes, cones,
// cylinders and capsules, at the frames and between them.
TEST( ShapeAlgoTest, UsdsExtentTestFile )
{
    TAMREL_USD_TEST_ASSET( dir, "pxr/usd/usdGeom/testenv/testUsdGeomExtentFromPlugins" );
    const std::string file = dir + "/test.usda";
    const UsdStageRefPtr stage = UsdStage::Open( file );
    ASSERT_TRUE( stage );
    const TamrelScene::SceneInterfacePtr root = TamrelScene::SceneInterface::create( file, Tamrel::IndexedIO::Read );
    int shapesRead = 0;
    for( const UsdPrim &prim : stage->GetPseudoRoot().GetChildren() )
    {
        // Spheres are passed over before the count, so `shapesRead` covers just the prims that are
        // checked as meshes.
        if( prim.GetTypeName() == "Sphere" )
        {
            continue;
        }
        ++shapesRead;
        const TamrelScene::SceneInterfacePtr location = USDSceneTest::locationAt( root, prim.GetPath().GetString() );
        ASSERT_TRUE( location ) << prim.GetPath();
        for( const double frame : { 0.0, 1.0, 1.5, 2.0, 3.0, 4.25, 5.0, 6.0 } )
        {
            SCOPED_TRACE( frame );
            // The scene takes seconds, and dividing by 24 assumes 24 time codes a second: frame
            // 1.5 is read at 0.0625 seconds, and its extent is then asked at time code 1.5.
            const auto mesh = Tamrel::runTimeCast<const MeshPrimitive>( location->readObject( frame / 24.0 ) );
            ASSERT_TRUE( mesh ) << prim.GetPath();
            expectBoundIsUsdExtent( *mesh, prim, UsdTimeCode( frame ) );
            expectOutward( *mesh );
        }
    }
    // Shows that the loop met the four shapes it expects; with an empty or changed file it could
    // otherwise pass without checking them.
    EXPECT_EQ( shapesRead, 4 );
}

} // namespace
