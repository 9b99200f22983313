// Primitive variables read from USD and written to it, held against USD's
// own answer on the same prims: the primvars USD finds with inheritance
// (UsdGeomPrimvarsAPI::FindPrimvarsWithInheritance), each flattened by USD
// (UsdGeomPrimvar::ComputeFlattened), against the host's variables
// expanded through their indices.

#include "TamrelUSD/PrimitiveAlgo.h"

#include "ConverterTesting.h"
#include "MessageCapture.h"
#include "TamrelUSD/DataAlgo.h"

#include "Tamrel/TypedData.h"

#include "TamrelScene/PointsPrimitive.h"

#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/vt/types.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usdGeom/curves.h>
#include <pxr/usd/usdGeom/gprim.h>
#include <pxr/usd/usdGeom/mesh.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/points.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Checks the primvar reader against USD on a small inline stage, and the writer's colour
// conversion against listed values read back through USD's flattening. For reading, a prim goes
// through readHost, and expectFlattenedAsUSD then walks USD's own list of primvars, translates
// each name with hostName, converts USD's flattened value to host data and compares the two. That
// walk sees only what USD lists, so the tests add separate checks for variables the host must not
// have. Each test opens or creates its own stage, so no state passes between them.
PXR_NAMESPACE_USING_DIRECTIVE

using TamrelScene::PrimitiveVariable;
using TestSupport::MessageCapture;

namespace
{

// A hierarchy whose ancestors carry constant primvars (inherited), one of
// them blocked on the way by a non-constant opinion, and shapes with
// indexed, constant-indexed, multi-valued and schema-named primvars.
const char *const g_stage = R"(
def Xform "root"
{
    float primvars:inheritedFloat = 2 (
        interpolation = "constant"
    )
    color3f[] primvars:displayColor = [(0.5, 0.5, 0.5)] (
        interpolation = "constant"
    )
    float[] primvars:blocked = [7] (
        interpolation = "constant"
    )
    string primvars:notInherited = "uniform" (
        interpolation = "uniform"
    )

    def Xform "middle"
    {
        float[] primvars:blocked = [1, 2, 3] (
            interpolation = "vertex"
        )
        float primvars:inheritedFloat (
            interpolation = "constant"
        )
        float primvars:inheritedFloat.timeSamples = { 1: 3, 2: 4 }

        def Mesh "mesh"
        {
            int[] faceVertexCounts = [4]
            int[] faceVertexIndices = [0, 1, 2, 3]
            point3f[] points = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
            normal3f[] normals = [(0, 0, 1), (0, 0, 1), (0, 0, 1), (0, 0, 1)] (
                interpolation = "vertex"
            )
            normal3f[] primvars:normals = [(0, 1, 0), (1, 0, 0)] (
                interpolation = "faceVarying"
            )
            int[] primvars:normals:indices = [0, 1, 1, 0]
            color3f[] primvars:displayColor = [(1, 0, 0), (0, 1, 0)] (
                interpolation = "constant"
            )
            int[] primvars:displayColor:indices = [1]
            texCoord2f[] primvars:st = [(0, 0), (1, 0), (1, 1)] (
                interpolation = "faceVarying"
            )
            int[] primvars:st:indices.timeSamples = { 1: [0, 1, 2, 0], 2: [2, 2, 1, 0] }
            float[] primvars:pairs = [1, 2, 3, 4, 5, 6, 7, 8] (
                interpolation = "vertex"
                elementSize = 2
            )
            float[] primvars:constantPair = [1, 2] (
                interpolation = "constant"
                elementSize = 2
            )
        }

        def BasisCurves "curves"
        {
            uniform token type = "linear"
            int[] curveVertexCounts = [2]
            point3f[] points = [(0, 0, 0), (1, 0, 0)]
            float[] widths = [9] (
                interpolation = "constant"
            )
            float[] primvars:widths = [0.5] (
                interpolation = "constant"
            )
        }

        def Points "points"
        {
            point3f[] points = [(0, 0, 0), (1, 0, 0), (2, 0, 0)]
            float[] widths = [9, 9, 9] (
                interpolation = "vertex"
            )
            float[] primvars:widths = [0.25, 0.75] (
                interpolation = "vertex"
            )
            int[] primvars:widths:indices = [1, 0, 1]
        }

        def Sphere "sphere"
        {
        }
    }
}
)";

// Decides both which reader overload readHost calls and whether hostName renames normals, so the
// two stay in step. Of the prims read here, the mesh, curves and points qualify; the sphere and
// the Xform do not.
bool isPointBased( const UsdPrim &prim )
{
    return prim.IsA<UsdGeomPointBased>();
}

// The host's name for a primvar, as the reader gives it.
std::string hostName( const UsdGeomPrimvar &primvar, const UsdPrim &prim )
{
    // The name comes without its "primvars:" prefix, so the comparisons below use bare names.
    const TfToken &name = primvar.GetPrimvarName();
    if( name == TfToken( "displayColor" ) )
    {
        return "Cs";
    }
    // The rename belongs to prims whose schema has a normals attribute. On a sphere,
    // primvars:normals would be expected under its own name.
    if( name == UsdGeomTokens->normals && isPointBased( prim ) )
    {
        return "N";
    }
    // Narrower than the test for normals: a mesh is point-based too, but has no widths attribute,
    // so a primvar called widths on a mesh keeps its name.
    if( name == UsdGeomTokens->widths && ( prim.IsA<UsdGeomCurves>() || prim.IsA<UsdGeomPoints>() ) )
    {
        return "width";
    }
    // Both name and type must match. An st primvar of another type, such as float2[], is expected
    // to stay "st".
    if( name == TfToken( "st" ) && primvar.GetTypeName() == SdfValueTypeNames->TexCoord2fArray )
    {
        return "uv";
    }
    return name.GetString();
}

// Reads into a PointsPrimitive whatever the prim's type, since these tests look only at the
// variables and not at topology.
TamrelScene::PointsPrimitivePtr readHost( const UsdPrim &prim, UsdTimeCode time )
{
    TamrelScene::PointsPrimitivePtr primitive = new TamrelScene::PointsPrimitive();
    if( isPointBased( prim ) )
    {
        TamrelUSD::PrimitiveAlgo::readPrimitiveVariables( UsdGeomPointBased( prim ), time, primitive.get() );
    }
    else
    {
        // Prims without points, such as the sphere and the root Xform, have only primvars to read.
        TamrelUSD::PrimitiveAlgo::readPrimitiveVariables( UsdGeomPrimvarsAPI( prim ), time, primitive.get() );
    }
    return primitive;
}

// Every primvar USD finds for the prim is the host variable of its name,
// flattened alike; those the host cannot hold (several values per element)
// are absent. Returns the names compared.
std::vector<std::string> expectFlattenedAsUSD( const UsdPrim &prim, UsdTimeCode time,
                                               const TamrelScene::Primitive &host )
{
    std::vector<std::string> names;
    // Holds the prim's own primvars of any interpolation, plus the constant ones inherited from
    // its ancestors.
    for( const UsdGeomPrimvar &primvar : UsdGeomPrimvarsAPI( prim ).FindPrimvarsWithInheritance() )
    {
        const std::string name = hostName( primvar, prim );
        // For an inherited primvar this is the ancestor's attribute, so a failure shows where the
        // value was authored.
        SCOPED_TRACE( primvar.GetAttr().GetPath().GetString() );
        const bool constant = primvar.GetInterpolation() == UsdGeomTokens->constant;
        // On the mesh, "pairs" has elementSize 2 and eight vertex values for four points, and must
        // be absent. "constantPair" also has elementSize 2 but is constant, so it goes on to be
        // compared as an array of two.
        if( primvar.GetElementSize() > 1 && !constant )
        {
            EXPECT_FALSE( host.variables.count( name ) );
            continue;
        }
        VtValue flattened;
        // Flattening resolves the indices at the given time. For st on the mesh, indices 0, 1, 2,
        // 0 at time 1 give (0, 0), (1, 0), (1, 1), (0, 0), while 2, 2, 1, 0 at time 2 give (1, 1),
        // (1, 1), (1, 0), (0, 0).
        if( !primvar.ComputeFlattened( &flattened, time ) )
        {
            ADD_FAILURE() << "USD cannot flatten it";
            continue;
        }
        // A constant colour or width is a single value on the host.
        const bool single = constant && ( name == "Cs" || name == "width" );
        // Converting USD's answer with the same DataAlgo call for every primvar makes the
        // comparison cover the data type as well as the numbers. For the mesh's displayColor,
        // index 1 picks (0, 1, 0), which is expected as one colour and not as an array of one.
        const Tamrel::DataPtr expected =
            TamrelUSD::DataAlgo::fromUSD( flattened, primvar.GetTypeName(), /* arrayAccepted */ !single );
        const auto it = host.variables.find( name );
        // Two different failures end here: the flattened value has no host type, or the host lacks
        // the variable. The message tells them apart, and the continue keeps the iterator from
        // being dereferenced at the end of the map.
        if( !expected || it == host.variables.end() )
        {
            ADD_FAILURE() << name << ( expected ? " not read" : " without host form" );
            continue;
        }
        EXPECT_EQ( it->second.interpolation, TamrelUSD::PrimitiveAlgo::fromUSD( primvar.GetInterpolation() ) );
        // The host may keep values and indices apart, so they are expanded first to match USD's
        // flattened form.
        EXPECT_TRUE( it->second.expandedData()->isEqualTo( expected.get() ) ) << name;
        if( constant )
        {
            // The mesh's displayColor is constant and indexed in USD, so the reader has to resolve
            // its indices rather than pass them on.
            EXPECT_FALSE( it->second.indices ) << name;
        }
        // Reached even when a value differs, because the checks above do not stop the loop. The
        // list therefore says which primvars were compared, not which ones matched.
        names.push_back( name );
    }
    return names;
}

TEST( PrimitiveAlgoFlattenedTest, ReadVariablesAreUSDsFlattenedPrimvars )
{
    const UsdStageRefPtr stage = ConverterTesting::stageFromText( g_stage );
    struct Case
    {
        // Converted to std::string where it is compared with "/root", so that the text decides and
        // not the pointer.
        const char *path;
        std::vector<double> times;
        // What USD's answer must hold, so that the comparison covers it.
        std::vector<std::string> names;
        // Counted for each read, since every time gets a new MessageCapture. Only the mesh expects
        // a message, and it is also the only prim here with a multi-valued, non-constant primvar.
        size_t numWarnings;
    };
    // The mesh and the sphere are read at two times because inheritedFloat, resampled on "middle",
    // is 3 at time 1 and 4 at time 2. Read on "/root" itself, it is the unsampled 2.
    const Case cases[] = {
        { "/root/middle/mesh", { 1, 2 }, { "inheritedFloat", "N", "Cs", "uv", "constantPair" }, 1 },
        { "/root/middle/curves", { 1 }, { "inheritedFloat", "Cs", "width" }, 0 },
        { "/root/middle/points", { 1 }, { "inheritedFloat", "Cs", "width" }, 0 },
        { "/root/middle/sphere", { 1, 2 }, { "inheritedFloat", "Cs" }, 0 },
        { "/root", { 1 }, { "inheritedFloat", "Cs", "blocked", "notInherited" }, 0 },
    };
    for( const Case &c : cases )
    {
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( c.path ) );
        ASSERT_TRUE( prim ) << c.path;
        for( const double time : c.times )
        {
            SCOPED_TRACE( std::string( c.path ) + " at " + std::to_string( time ) );
            MessageCapture messages;
            const TamrelScene::PointsPrimitivePtr host = readHost( prim, time );
            const std::vector<std::string> names = expectFlattenedAsUSD( prim, time, *host );
            // Checked in one direction: each listed name must have been compared, and further
            // names are allowed. Without this, an empty answer from USD would pass the loop
            // unnoticed.
            for( const std::string &name : c.names )
            {
                EXPECT_NE( std::find( names.begin(), names.end(), name ), names.end() ) << name;
            }
            // Nothing comes from elsewhere: the blocked and the non-constant
            // ancestors' primvars are not inherited.
            if( c.path != std::string( "/root" ) )
            {
                // "middle" redefines "blocked" as a vertex primvar, which hides the root's
                // constant one without being inheritable itself. "notInherited" is uniform on the
                // root, so it stays there.
                EXPECT_FALSE( host->variables.count( "blocked" ) );
                EXPECT_FALSE( host->variables.count( "notInherited" ) );
            }
            EXPECT_EQ( messages.texts().size(), c.numWarnings );
        }
    }
}

TEST( PrimitiveAlgoFlattenedTest, SchemaPrimvarsTakeTheAttributesPlace )
{
    // USD gives primvars:normals and primvars:widths precedence over the
    // plain attributes: the host's "N" and "width" are the primvars, and the
    // attributes do not come through under another name.
    const UsdStageRefPtr stage = ConverterTesting::stageFromText( g_stage );
    const TamrelScene::PointsPrimitivePtr mesh = readHost( stage->GetPrimAtPath( SdfPath( "/root/middle/mesh" ) ), 1 );
    // The interpolation shows which source was read: the plain normals attribute is vertex, the
    // primvar faceVarying.
    EXPECT_EQ( mesh->variables.at( "N" ).interpolation, PrimitiveVariable::FaceVarying );
    EXPECT_FALSE( mesh->variables.count( "normals" ) );
    // Stops the test before the null indices would be dereferenced on the next line.
    ASSERT_TRUE( mesh->variables.at( "N" ).indices );
    // The reader keeps the indexing: two stored normals and four indices, not four expanded
    // normals.
    EXPECT_EQ( mesh->variables.at( "N" ).indices->readable(), ( std::vector<int>{ 0, 1, 1, 0 } ) );

    for( const char *path : { "/root/middle/curves", "/root/middle/points" } )
    {
        SCOPED_TRACE( path );
        const UsdPrim prim = stage->GetPrimAtPath( SdfPath( path ) );
        // Goes through the whole object reader, unlike readHost, so a second variable added while
        // building the curves or points would show up here.
        const Tamrel::ConstObjectPtr object = TamrelUSD::ObjectAlgo::readObject( prim, 1, nullptr );
        // The cast is to the common base class, because only the variables matter and not which
        // kind of primitive was made.
        const auto *primitive = dynamic_cast<const TamrelScene::Primitive *>( object.get() );
        ASSERT_TRUE( primitive );
        EXPECT_FALSE( primitive->variables.count( "widths" ) );
        VtFloatArray flattened;
        // The curves give the single width 0.5. The points have values 0.25 and 0.75 with indices
        // 1, 0, 1, which flatten to 0.75, 0.25, 0.75. The plain attributes hold 9 throughout, so
        // reading them by mistake cannot pass.
        ASSERT_TRUE( UsdGeomPrimvarsAPI( prim ).GetPrimvar( UsdGeomTokens->widths ).ComputeFlattened( &flattened, 1 ) );
        const Tamrel::DataPtr width = primitive->variables.at( "width" ).expandedData();
        if( flattened.size() == 1 )
        {
            // A constant width is expected as a plain float, not as a vector of one. The temporary
            // pointer lives to the end of the statement, so the raw pointer taken from it stays
            // valid during the comparison.
            EXPECT_TRUE( width->isEqualTo( Tamrel::FloatDataPtr( new Tamrel::FloatData( flattened[0] ) ).get() ) );
        }
        else
        {
            EXPECT_TRUE( width->isEqualTo(
                Tamrel::FloatVectorDataPtr( new Tamrel::FloatVectorData( { flattened.begin(), flattened.end() } ) )
                    .get() ) );
        }
    }
}

TEST( PrimitiveAlgoFlattenedTest, DisplayColoursOfOtherTypesAreConverted )
{
    // displayColor holds single-precision RGB: colours with alpha give their
    // alpha to displayOpacity, double precision is narrowed. Checked with
    // USD's flattening of both primvars, at two times.
    struct Case
    {
        const char *label;
        PrimitiveVariable::Interpolation interpolation;
        // Entry i is written at time i + 1, and entry i of colours and opacities is what must be
        // read back at that time.
        std::vector<Tamrel::DataPtr> data;
        Tamrel::IntVectorDataPtr indices;
        std::vector<VtVec3fArray> colours;
        // Left empty when the source has no alpha, in which case no opacity may be authored at
        // all.
        std::vector<VtFloatArray> opacities;
    };
    // In the first case, indices 1, 0, 0, 1 over red with alpha 0.5 and green with alpha 1 give
    // green, red, red, green and opacities 1, 0.5, 0.5, 1. The components are exact in binary, so
    // even the values narrowed from double can be compared for equality.
    const Case cases[] = {
        { "RGBA, indexed",
          PrimitiveVariable::Vertex,
          { new Tamrel::Color4fVectorData( { Imath::Color4f( 1, 0, 0, 0.5f ), Imath::Color4f( 0, 1, 0, 1 ) } ),
            new Tamrel::Color4fVectorData( { Imath::Color4f( 0, 0, 1, 0.25f ), Imath::Color4f( 1, 1, 1, 0 ) } ) },
          new Tamrel::IntVectorData( { 1, 0, 0, 1 } ),
          { { GfVec3f( 0, 1, 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 1, 0, 0 ), GfVec3f( 0, 1, 0 ) },
            { GfVec3f( 1, 1, 1 ), GfVec3f( 0, 0, 1 ), GfVec3f( 0, 0, 1 ), GfVec3f( 1, 1, 1 ) } },
          { { 1, 0.5f, 0.5f, 1 }, { 0, 0.25f, 0.25f, 0 } } },
        { "RGBA, constant",
          PrimitiveVariable::Constant,
          { new Tamrel::Color4fData( Imath::Color4f( 0.25f, 0.5f, 0.75f, 0.125f ) ),
            new Tamrel::Color4fData( Imath::Color4f( 1, 0.5f, 0, 1 ) ) },
          nullptr,
          { { GfVec3f( 0.25f, 0.5f, 0.75f ) }, { GfVec3f( 1, 0.5f, 0 ) } },
          { { 0.125f }, { 1 } } },
        { "double precision",
          PrimitiveVariable::Uniform,
          { new Tamrel::V3dVectorData( { Imath::V3d( 0.5, 0.25, 1 ) } ),
            new Tamrel::V3dVectorData( { Imath::V3d( 0.125, 1, 0 ) } ) },
          nullptr,
          { { GfVec3f( 0.5f, 0.25f, 1 ) }, { GfVec3f( 0.125f, 1, 0 ) } },
          {} },
    };
    for( const Case &c : cases )
    {
        SCOPED_TRACE( c.label );
        const UsdStageRefPtr stage = UsdStage::CreateInMemory();
        UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
        MessageCapture messages;
        // Both samples go to the same mesh, so the second write must add to the first and not
        // replace it.
        for( size_t i = 0; i < c.data.size(); ++i )
        {
            TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
                "Cs", PrimitiveVariable( c.interpolation, c.data[i], c.indices ), mesh, double( i + 1 ) );
        }
        // The conversions are expected to succeed without a message, unlike the refusal at the end
        // of the test.
        EXPECT_TRUE( messages.texts().empty() );
        const UsdGeomPrimvar colour = mesh.GetDisplayColorPrimvar();
        const UsdGeomPrimvar opacity = mesh.GetDisplayOpacityPrimvar();
        EXPECT_EQ( colour.GetInterpolation(), TamrelUSD::PrimitiveAlgo::toUSD( c.interpolation ) );
        EXPECT_EQ( opacity.HasAuthoredValue(), !c.opacities.empty() );
        for( size_t i = 0; i < c.data.size(); ++i )
        {
            const double time = double( i + 1 );
            VtVec3fArray colours;
            // Comparing flattened values leaves the writer free to author indices or to expand
            // them.
            ASSERT_TRUE( colour.ComputeFlattened( &colours, time ) );
            EXPECT_EQ( colours, c.colours[i] );
            if( !c.opacities.empty() )
            {
                // The alphas came from the same elements as the colours, so a different
                // interpolation would pair them with the wrong parts of the mesh.
                EXPECT_EQ( opacity.GetInterpolation(), colour.GetInterpolation() );
                VtFloatArray opacities;
                ASSERT_TRUE( opacity.ComputeFlattened( &opacities, time ) );
                EXPECT_EQ( opacities, c.opacities[i] );
            }
        }
    }

    // Data that is no colour at all is refused before anything is authored.
    const UsdStageRefPtr stage = UsdStage::CreateInMemory();
    UsdGeomMesh mesh = UsdGeomMesh::Define( stage, SdfPath( "/mesh" ) );
    MessageCapture messages;
    TamrelUSD::PrimitiveAlgo::writePrimitiveVariable(
        "Cs", PrimitiveVariable( PrimitiveVariable::Vertex, new Tamrel::StringVectorData( { "red" } ) ), mesh, 1.0 );
    // The refusal must be reported exactly once and not pass silently.
    EXPECT_EQ( messages.texts().size(), 1u );
    // displayColor is built into the mesh schema, so the attribute can be asked for even when
    // nothing was written. IsAuthored also catches an attribute that was created but given no
    // value.
    EXPECT_FALSE( mesh.GetDisplayColorPrimvar().GetAttr().IsAuthored() );
}

} // namespace
