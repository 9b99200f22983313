#include "TamrelUSD/ShapeAlgo.h"

#include "TamrelUSD/ObjectAlgo.h"
#include "TamrelUSD/PrimitiveAlgo.h"

#include "Tamrel/Canceller.h"
#include "Tamrel/Exception.h"
#include "Tamrel/Message.h"
#include "Tamrel/TypedData.h"

#include "TamrelScene/MeshPrimitive.h"
#include "TamrelScene/PrimitiveVariable.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/capsule.h>
#include <pxr/usd/usdGeom/capsule_1.h>
#include <pxr/usd/usdGeom/cone.h>
#include <pxr/usd/usdGeom/cube.h>
#include <pxr/usd/usdGeom/cylinder.h>
#include <pxr/usd/usdGeom/cylinder_1.h>
#include <pxr/usd/usdGeom/gprim.h>
#include <pxr/usd/usdGeom/plane.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <boost/format.hpp>

#include <Imath/ImathVec.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using TamrelScene::MeshPrimitive;
using TamrelScene::MeshPrimitivePtr;
using TamrelScene::PrimitiveVariable;

namespace
{

const char *const g_context = "USDScene";
constexpr int g_segments = ShapeAlgo::radialSegments;
constexpr double g_halfPi = M_PI / 2;

static_assert( g_segments % 4 == 0, "rings must have points on the quarter turns" );

// Where the shape's axis and the two directions across it sit among x, y
// and z, in the cyclic order that keeps (across0, across1, along)
// right-handed.
struct Frame
{
    int across0;
    int across1;
    int along;
};

Frame frameFor( const TfToken &axis )
{
    if( axis == UsdGeomTokens->z )
    {
        return { 0, 1, 2 };
    }
    if( axis == UsdGeomTokens->x )
    {
        return { 1, 2, 0 };
    }
    if( axis == UsdGeomTokens->y )
    {
        return { 2, 0, 1 };
    }
    throw Tamrel::InvalidArgumentException( boost::format( "axis \"%1%\" is not X, Y or Z" ) % axis.GetString() );
}

// Every length must be one a shape can have, and the shape, reaching
// `halfExtent` from its centre, must fit single-precision points: past the
// largest float they would be infinite.
void checkShape( std::initializer_list<std::pair<const char *, double>> lengths, double halfExtent )
{
    for( const auto &[name, value] : lengths )
    {
        if( !std::isfinite( value ) )
        {
            throw Tamrel::InvalidArgumentException( boost::format( "%1% %2% is not a finite number" ) % name % value );
        }
        if( value < 0 )
        {
            throw Tamrel::InvalidArgumentException( boost::format( "%1% %2% is negative" ) % name % value );
        }
    }
    if( halfExtent > double( std::numeric_limits<float>::max() ) )
    {
        throw Tamrel::InvalidArgumentException( "it is too large for single-precision points" );
    }
}

// The point with coordinates (across0, across1, along) in the frame.
Imath::V3f inFrame( const Frame &frame, double across0, double across1, double along )
{
    Imath::V3f result;
    result[frame.across0] = float( across0 );
    result[frame.across1] = float( across1 );
    result[frame.along] = float( along );
    return result;
}

// cos and sin of 2πj / g_segments. Only the first quarter turn is
// computed; the others are it turned by right angles, which only swaps and
// negates, so the quarter turns are exact and the rings symmetric.
const std::array<std::array<double, 2>, g_segments> &unitCircle()
{
    static const std::array<std::array<double, 2>, g_segments> g_circle = []
    {
        constexpr int quarter = g_segments / 4;
        std::array<std::array<double, 2>, g_segments> result;
        for( int j = 0; j < quarter; ++j )
        {
            const double angle = 2 * M_PI * j / g_segments;
            const double c = j == 0 ? 1.0 : std::cos( angle );
            const double s = j == 0 ? 0.0 : std::sin( angle );
            result[j] = { c, s };
            result[j + quarter] = { -s, c };
            result[j + 2 * quarter] = { -c, -s };
            result[j + 3 * quarter] = { s, -c };
        }
        return result;
    }();
    return g_circle;
}

// A direction in a half-plane bounded by the axis: away from the axis and
// along it.
struct Profile
{
    double across;
    double along;
};

const Profile g_down{ 0, -1 };
const Profile g_up{ 0, 1 };

// A place along the axis of a surface of revolution: a pole (one point on
// the axis) or a ring of g_segments points of `radius`, with the surface's
// normal there seen from the band below and from the band above (they
// differ at a rim).
struct Station
{
    double along;
    double radius;
    bool pole;
    Profile normalBelow;
    Profile normalAbove;
};

// The normal of a side running from `radiusBottom` to `radiusTop` over
// `height`; straight out when the side has no slope to speak of.
Profile slantNormal( double height, double radiusBottom, double radiusTop )
{
    const double across = height;
    const double along = radiusBottom - radiusTop;
    const double length = std::hypot( across, along );
    if( length == 0 )
    {
        return { 1, 0 };
    }
    return { across / length, along / length };
}

// The faces of a mesh being built, with the normal of every face corner.
struct MeshBuilder
{
    std::vector<int> verticesPerFace;
    std::vector<int> vertexIds;
    std::vector<Imath::V3f> points;
    std::vector<Imath::V3f> normals;

    MeshBuilder( size_t numPoints, size_t numFaces, size_t numCorners )
    {
        points.reserve( numPoints );
        verticesPerFace.reserve( numFaces );
        vertexIds.reserve( numCorners );
        normals.reserve( numCorners );
    }

    void addCorner( int id, const Imath::V3f &normal )
    {
        vertexIds.push_back( id );
        normals.push_back( normal );
    }

    MeshPrimitivePtr mesh()
    {
        MeshPrimitivePtr result =
            new MeshPrimitive( new Tamrel::IntVectorData( std::move( verticesPerFace ) ),
                               new Tamrel::IntVectorData( std::move( vertexIds ) ), "linear",
                               new Tamrel::V3fVectorData( std::move( points ), Tamrel::GeometricData::Point ) );
        result->variables["N"] =
            PrimitiveVariable( PrimitiveVariable::FaceVarying,
                               new Tamrel::V3fVectorData( std::move( normals ), Tamrel::GeometricData::Normal ) );
        return result;
    }
};

// The surface swept by the stations about the axis of `frame`, bottom to
// top, one band of faces between each station and the next.
MeshPrimitivePtr revolve( const Frame &frame, const std::vector<Station> &stations )
{
    const auto &circle = unitCircle();

    std::vector<int> first;
    first.reserve( stations.size() );
    size_t numPoints = 0;
    size_t numCorners = 0;
    for( size_t k = 0; k < stations.size(); ++k )
    {
        first.push_back( int( numPoints ) );
        numPoints += stations[k].pole ? 1 : g_segments;
        if( k > 0 )
        {
            numCorners += g_segments * ( stations[k - 1].pole || stations[k].pole ? 3 : 4 );
        }
    }
    MeshBuilder builder( numPoints, g_segments * ( stations.size() - 1 ), numCorners );

    for( const Station &station : stations )
    {
        if( station.pole )
        {
            builder.points.push_back( inFrame( frame, 0, 0, station.along ) );
            continue;
        }
        for( const auto &[c, s] : circle )
        {
            builder.points.push_back( inFrame( frame, station.radius * c, station.radius * s, station.along ) );
        }
    }

    const auto normal = [&frame]( const Profile &profile, double c, double s )
    { return inFrame( frame, profile.across * c, profile.across * s, profile.along ); };

    for( size_t k = 0; k + 1 < stations.size(); ++k )
    {
        const Station &lower = stations[k];
        const Station &upper = stations[k + 1];
        for( int j = 0; j < g_segments; ++j )
        {
            const int j1 = ( j + 1 ) % g_segments;
            const auto &[c0, s0] = circle[j];
            const auto &[c1, s1] = circle[j1];
            // At a pole each triangle takes the normal of the middle of its
            // segment, the nearest the surface has to one there.
            const double midLength = std::hypot( c0 + c1, s0 + s1 );
            const double cm = ( c0 + c1 ) / midLength;
            const double sm = ( s0 + s1 ) / midLength;

            if( lower.pole )
            {
                builder.verticesPerFace.push_back( 3 );
                builder.addCorner( first[k], normal( lower.normalAbove, cm, sm ) );
                builder.addCorner( first[k + 1] + j1, normal( upper.normalBelow, c1, s1 ) );
                builder.addCorner( first[k + 1] + j, normal( upper.normalBelow, c0, s0 ) );
            }
            else if( upper.pole )
            {
                builder.verticesPerFace.push_back( 3 );
                builder.addCorner( first[k] + j, normal( lower.normalAbove, c0, s0 ) );
                builder.addCorner( first[k] + j1, normal( lower.normalAbove, c1, s1 ) );
                builder.addCorner( first[k + 1], normal( upper.normalBelow, cm, sm ) );
            }
            else
            {
                builder.verticesPerFace.push_back( 4 );
                builder.addCorner( first[k] + j, normal( lower.normalAbove, c0, s0 ) );
                builder.addCorner( first[k] + j1, normal( lower.normalAbove, c1, s1 ) );
                builder.addCorner( first[k + 1] + j1, normal( upper.normalBelow, c1, s1 ) );
                builder.addCorner( first[k + 1] + j, normal( upper.normalBelow, c0, s0 ) );
            }
        }
    }
    return builder.mesh();
}

// A cap's pole and a ring where one normal holds on both sides.
Station pole( double along, const Profile &normal )
{
    return { along, 0, true, normal, normal };
}

Station ring( double along, double radius, const Profile &normal )
{
    return { along, radius, false, normal, normal };
}

// The names of a shape's radii in the warnings: USD's Cylinder and
// Capsule have one, their successors one for each end.
struct RadiusNames
{
    const char *top;
    const char *bottom;
};

const RadiusNames g_oneRadius{ "radius", "radius" };
const RadiusNames g_twoRadii{ "radiusTop", "radiusBottom" };

MeshPrimitivePtr cylinderMesh( double height, double radiusTop, double radiusBottom, const TfToken &axis,
                               const RadiusNames &names )
{
    const Frame frame = frameFor( axis );
    const double half = height * 0.5;
    checkShape( { { "height", height }, { names.top, radiusTop }, { names.bottom, radiusBottom } },
                std::max( { half, radiusTop, radiusBottom } ) );

    const Profile side = slantNormal( height, radiusBottom, radiusTop );
    return revolve( frame, {
                               pole( -half, g_down ),
                               { -half, radiusBottom, false, g_down, side },
                               { half, radiusTop, false, side, g_up },
                               pole( half, g_up ),
                           } );
}

MeshPrimitivePtr capsuleMesh( double height, double radiusTop, double radiusBottom, const TfToken &axis,
                              const RadiusNames &names )
{
    const Frame frame = frameFor( axis );
    const double half = height * 0.5;
    checkShape( { { "height", height }, { names.top, radiusTop }, { names.bottom, radiusBottom } },
                half + std::max( radiusTop, radiusBottom ) );

    // The latitude at which the side touches both spheres: the side's normal
    // there is the spheres' normal, so the surface is smooth throughout.
    double tangent = 0;
    if( height > 0 )
    {
        tangent = std::asin( std::clamp( ( radiusBottom - radiusTop ) / height, -1.0, 1.0 ) );
    }
    else if( radiusBottom != radiusTop )
    {
        tangent = radiusBottom > radiusTop ? g_halfPi : -g_halfPi;
    }

    const auto sphereRing = [&]( double centre, double radius, double latitude )
    {
        const Profile normal{ std::cos( latitude ), std::sin( latitude ) };
        return ring( centre + radius * normal.along, radius * normal.across, normal );
    };

    constexpr int bands = ShapeAlgo::capsuleCapBands;
    std::vector<Station> stations;
    stations.reserve( 2 * bands + 2 );
    stations.push_back( pole( -half - radiusBottom, g_down ) );
    for( int i = 1; i <= bands; ++i )
    {
        const double latitude = i == bands ? tangent : -g_halfPi + ( tangent + g_halfPi ) * i / bands;
        stations.push_back( sphereRing( -half, radiusBottom, latitude ) );
    }
    for( int i = 0; i < bands; ++i )
    {
        const double latitude = i == 0 ? tangent : tangent + ( g_halfPi - tangent ) * i / bands;
        stations.push_back( sphereRing( half, radiusTop, latitude ) );
    }
    stations.push_back( pole( half + radiusTop, g_up ) );
    return revolve( frame, stations );
}

} // namespace

namespace TamrelUSD
{
namespace ShapeAlgo
{

MeshPrimitivePtr cube( double size )
{
    const double half = size * 0.5;
    checkShape( { { "size", size } }, half );

    MeshBuilder builder( 8, 6, 24 );
    for( int i = 0; i < 8; ++i )
    {
        builder.points.emplace_back( float( i & 1 ? half : -half ), float( i & 2 ? half : -half ),
                                     float( i & 4 ? half : -half ) );
    }
    struct Face
    {
        std::array<int, 4> corners;
        Imath::V3f normal;
    };
    const Face faces[] = {
        { { 0, 4, 6, 2 }, Imath::V3f( -1, 0, 0 ) }, { { 1, 3, 7, 5 }, Imath::V3f( 1, 0, 0 ) },
        { { 0, 1, 5, 4 }, Imath::V3f( 0, -1, 0 ) }, { { 2, 6, 7, 3 }, Imath::V3f( 0, 1, 0 ) },
        { { 0, 2, 3, 1 }, Imath::V3f( 0, 0, -1 ) }, { { 4, 5, 7, 6 }, Imath::V3f( 0, 0, 1 ) },
    };
    for( const Face &face : faces )
    {
        builder.verticesPerFace.push_back( 4 );
        for( int id : face.corners )
        {
            builder.addCorner( id, face.normal );
        }
    }
    return builder.mesh();
}

MeshPrimitivePtr cylinder( double height, double radiusTop, double radiusBottom, const TfToken &axis )
{
    return cylinderMesh( height, radiusTop, radiusBottom, axis, g_twoRadii );
}

MeshPrimitivePtr cone( double height, double radius, const TfToken &axis )
{
    const Frame frame = frameFor( axis );
    const double half = height * 0.5;
    checkShape( { { "height", height }, { "radius", radius } }, std::max( half, radius ) );

    const Profile side = slantNormal( height, radius, 0 );
    return revolve( frame, {
                               pole( -half, g_down ),
                               { -half, radius, false, g_down, side },
                               pole( half, side ),
                           } );
}

MeshPrimitivePtr capsule( double height, double radiusTop, double radiusBottom, const TfToken &axis )
{
    return capsuleMesh( height, radiusTop, radiusBottom, axis, g_twoRadii );
}

MeshPrimitivePtr plane( double width, double length, const TfToken &axis )
{
    const Frame frame = frameFor( axis );
    const double halfWidth = width * 0.5;
    const double halfLength = length * 0.5;
    checkShape( { { "width", width }, { "length", length } }, std::max( halfWidth, halfLength ) );

    // USD's width and length directions for each axis.
    const int along = frame.along;
    const int widthAxis = along == 0 ? 2 : 0;
    const int lengthAxis = along == 1 ? 2 : 1;
    // Corners counter-clockwise seen from the positive axis: in the order
    // (-,-), (+,-), (+,+), (-,+) of (width, length) when width, length and
    // axis are right-handed, the other way round otherwise.
    const bool rightHanded = ( widthAxis + 1 ) % 3 == lengthAxis;
    const std::array<std::array<double, 2>, 4> corners =
        rightHanded ? std::array<std::array<double, 2>, 4>{ { { -1, -1 }, { 1, -1 }, { 1, 1 }, { -1, 1 } } }
                    : std::array<std::array<double, 2>, 4>{ { { -1, -1 }, { -1, 1 }, { 1, 1 }, { 1, -1 } } };

    Imath::V3f normal( 0 );
    normal[along] = 1;
    MeshBuilder builder( 4, 1, 4 );
    builder.verticesPerFace.push_back( 4 );
    for( const auto &[w, l] : corners )
    {
        Imath::V3f point( 0 );
        point[widthAxis] = float( w * halfWidth );
        point[lengthAxis] = float( l * halfLength );
        builder.addCorner( int( builder.points.size() ), normal );
        builder.points.push_back( point );
    }
    return builder.mesh();
}

} // namespace ShapeAlgo
} // namespace TamrelUSD

namespace
{

// The prim's type and path, as the warnings name it.
std::string describe( const UsdPrim &prim )
{
    return ( boost::format( "%1% \"%2%\"" ) % prim.GetTypeName().GetString() % prim.GetPath().GetString() ).str();
}

// The USD names of the parameters' types, for the warnings.
const char *typeText( const double & )
{
    return "double";
}

const char *typeText( const TfToken & )
{
    return "token";
}

// The value of a shape's parameter at `time` (USD's fallback when it is not
// authored). False, with a warning, when there is none of the schema's type,
// as when the value is blocked: USD's own extent computation gives up then
// too.
template<typename T>
bool readParameter( const UsdAttribute &attribute, UsdTimeCode time, T &result )
{
    VtValue value;
    if( attribute.Get( &value, time ) && value.IsHolding<T>() )
    {
        result = value.UncheckedGet<T>();
        return true;
    }
    Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                 boost::format( "Ignoring %1%: its %2% has no %3% value" ) % describe( attribute.GetPrim() ) %
                     attribute.GetName().GetString() % typeText( result ) );
    return false;
}

// The primvars that apply to a shape: only constant ones, since the
// shape has no points or faces of its own that others could follow.
void readConstantPrimitiveVariables( const UsdGeomGprim &gprim, UsdTimeCode time, MeshPrimitive *mesh,
                                     const Tamrel::Canceller *canceller )
{
    const PrimitiveVariable p = mesh->variables["P"];
    const PrimitiveVariable n = mesh->variables["N"];
    PrimitiveAlgo::readPrimitiveVariables( UsdGeomPrimvarsAPI( gprim.GetPrim() ), time, mesh, canceller );
    for( auto it = mesh->variables.begin(); it != mesh->variables.end(); )
    {
        if( it->second.interpolation == PrimitiveVariable::Constant || it->first == "P" || it->first == "N" )
        {
            ++it;
            continue;
        }
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring primitive variable \"%1%\" of %2%: only constant primvars apply to an "
                                    "implicit shape" ) %
                         it->first % describe( gprim.GetPrim() ) );
        it = mesh->variables.erase( it );
    }
    mesh->variables["P"] = p;
    mesh->variables["N"] = n;
}

// The mesh `tessellate` makes, with the prim's primvars; none, with a
// warning, when it refuses the parameters.
template<typename Tessellate>
Tamrel::ObjectPtr readShape( const UsdGeomGprim &gprim, UsdTimeCode time, const Tamrel::Canceller *canceller,
                             Tessellate &&tessellate )
{
    Tamrel::Canceller::check( canceller );
    MeshPrimitivePtr mesh;
    try
    {
        mesh = tessellate();
    }
    catch( const Tamrel::InvalidArgumentException &e )
    {
        Tamrel::msg( Tamrel::MessageLevel::Warning, g_context,
                     boost::format( "Ignoring %1%: %2%" ) % describe( gprim.GetPrim() ) % e.what() );
        return nullptr;
    }
    readConstantPrimitiveVariables( gprim, time, mesh.get(), canceller );
    return mesh;
}

bool shapeMightBeTimeVarying( const UsdGeomGprim &gprim, std::initializer_list<UsdAttribute> parameters )
{
    for( const UsdAttribute &parameter : parameters )
    {
        if( parameter.ValueMightBeTimeVarying() )
        {
            return true;
        }
    }
    return PrimitiveAlgo::primitiveVariablesMightBeTimeVarying( UsdGeomPrimvarsAPI( gprim.GetPrim() ) );
}

Tamrel::ObjectPtr readCube( UsdGeomCube &cube, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    double size = 0;
    if( !readParameter( cube.GetSizeAttr(), time, size ) )
    {
        return nullptr;
    }
    return readShape( cube, time, canceller, [&] { return ShapeAlgo::cube( size ); } );
}

bool cubeMightBeTimeVarying( UsdGeomCube &cube )
{
    return shapeMightBeTimeVarying( cube, { cube.GetSizeAttr() } );
}

// Cylinder, Cone and Capsule have one radius, the successors Cylinder_1 and
// Capsule_1 one for each end; each pair reads through one tessellation.
using RoundMesh = MeshPrimitivePtr ( * )( double height, double radiusTop, double radiusBottom, const TfToken &axis,
                                          const RadiusNames &names );

MeshPrimitivePtr coneMesh( double height, double, double radius, const TfToken &axis, const RadiusNames & )
{
    return ShapeAlgo::cone( height, radius, axis );
}

template<typename Schema, RoundMesh tessellate>
Tamrel::ObjectPtr readOneRadius( Schema &schema, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    double height = 0, radius = 0;
    TfToken axis;
    if( !readParameter( schema.GetHeightAttr(), time, height ) ||
        !readParameter( schema.GetRadiusAttr(), time, radius ) || !readParameter( schema.GetAxisAttr(), time, axis ) )
    {
        return nullptr;
    }
    return readShape( schema, time, canceller,
                      [&] { return tessellate( height, radius, radius, axis, g_oneRadius ); } );
}

template<typename Schema>
bool oneRadiusMightBeTimeVarying( Schema &schema )
{
    return shapeMightBeTimeVarying( schema, { schema.GetHeightAttr(), schema.GetRadiusAttr(), schema.GetAxisAttr() } );
}

template<typename Schema, RoundMesh tessellate>
Tamrel::ObjectPtr readTwoRadii( Schema &schema, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    double height = 0, radiusTop = 0, radiusBottom = 0;
    TfToken axis;
    if( !readParameter( schema.GetHeightAttr(), time, height ) ||
        !readParameter( schema.GetRadiusTopAttr(), time, radiusTop ) ||
        !readParameter( schema.GetRadiusBottomAttr(), time, radiusBottom ) ||
        !readParameter( schema.GetAxisAttr(), time, axis ) )
    {
        return nullptr;
    }
    return readShape( schema, time, canceller,
                      [&] { return tessellate( height, radiusTop, radiusBottom, axis, g_twoRadii ); } );
}

template<typename Schema>
bool twoRadiiMightBeTimeVarying( Schema &schema )
{
    return shapeMightBeTimeVarying( schema, { schema.GetHeightAttr(), schema.GetRadiusTopAttr(),
                                              schema.GetRadiusBottomAttr(), schema.GetAxisAttr() } );
}

Tamrel::ObjectPtr readPlane( UsdGeomPlane &plane, UsdTimeCode time, const Tamrel::Canceller *canceller )
{
    double width = 0, length = 0;
    TfToken axis;
    if( !readParameter( plane.GetWidthAttr(), time, width ) || !readParameter( plane.GetLengthAttr(), time, length ) ||
        !readParameter( plane.GetAxisAttr(), time, axis ) )
    {
        return nullptr;
    }
    return readShape( plane, time, canceller, [&] { return ShapeAlgo::plane( width, length, axis ); } );
}

bool planeMightBeTimeVarying( UsdGeomPlane &plane )
{
    return shapeMightBeTimeVarying( plane, { plane.GetWidthAttr(), plane.GetLengthAttr(), plane.GetAxisAttr() } );
}

// Readers only: a host mesh is written back as a USD mesh.
const ObjectAlgo::ReaderDescription<UsdGeomCube> g_cubeReaderDescription( TfToken( "Cube" ), readCube,
                                                                          cubeMightBeTimeVarying );
const ObjectAlgo::ReaderDescription<UsdGeomCylinder>
    g_cylinderReaderDescription( TfToken( "Cylinder" ), readOneRadius<UsdGeomCylinder, cylinderMesh>,
                                 oneRadiusMightBeTimeVarying<UsdGeomCylinder> );
const ObjectAlgo::ReaderDescription<UsdGeomCylinder_1>
    g_cylinder1ReaderDescription( TfToken( "Cylinder_1" ), readTwoRadii<UsdGeomCylinder_1, cylinderMesh>,
                                  twoRadiiMightBeTimeVarying<UsdGeomCylinder_1> );
const ObjectAlgo::ReaderDescription<UsdGeomCone> g_coneReaderDescription( TfToken( "Cone" ),
                                                                          readOneRadius<UsdGeomCone, coneMesh>,
                                                                          oneRadiusMightBeTimeVarying<UsdGeomCone> );
const ObjectAlgo::ReaderDescription<UsdGeomCapsule>
    g_capsuleReaderDescription( TfToken( "Capsule" ), readOneRadius<UsdGeomCapsule, capsuleMesh>,
                                oneRadiusMightBeTimeVarying<UsdGeomCapsule> );
const ObjectAlgo::ReaderDescription<UsdGeomCapsule_1>
    g_capsule1ReaderDescription( TfToken( "Capsule_1" ), readTwoRadii<UsdGeomCapsule_1, capsuleMesh>,
                                 twoRadiiMightBeTimeVarying<UsdGeomCapsule_1> );
const ObjectAlgo::ReaderDescription<UsdGeomPlane> g_planeReaderDescription( TfToken( "Plane" ), readPlane,
                                                                            planeMightBeTimeVarying );

} // namespace
