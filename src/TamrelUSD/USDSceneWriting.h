#ifndef TAMRELUSD_USDSCENEWRITING_H
#define TAMRELUSD_USDSCENEWRITING_H

// The authors every write of a location goes through: a prim of a stage,
// through the Usd API, or a prim of a layer written on its own, through Sdf.
// The saving of a file when it is closed is in USDSceneWriting.cpp. Not
// installed: the USD scene's own detail.

#include "USDSceneIO.h"

#include "TamrelUSD/AuthoringAlgo.h"

#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/tf/type.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/changeBlock.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/modelAPI.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/schemaRegistry.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/tokens.h>
#include <pxr/usd/usdGeom/xformOp.h>
#include <pxr/usd/usdGeom/xformable.h>

#include <unordered_map>
#include <vector>

namespace TamrelUSD
{

namespace USDSceneWriting
{

const PXR_NS::TfToken g_transformOpName( "xformOp:transform" );

// The warning for a value USD refused (a value of another type than the
// attribute's, an attribute that could not be made), which would otherwise
// lose the sample unheard.
void warnRefused( const PXR_NS::SdfPath &attribute, const PXR_NS::VtValue &value, PXR_NS::UsdTimeCode time );

// For a prim of a caller's stage that the scene did not define itself (one
// of a file written before and opened again), the times at which what the
// prim held before the scene sampled it at `time` must still be read: a
// value held as a default stood for every time, and a sample would replace
// it at every time, earlier frames included. These are the ends of the
// stage's time range other than `time` (the range a file written by name
// records). None for a prim the scene defined, for a stage without a range
// and for the default time.
std::vector<PXR_NS::UsdTimeCode> earlierTimes( const USDScene::IO &io, const PXR_NS::UsdPrim &prim,
                                               PXR_NS::UsdTimeCode time );

// Sets a sample of `attribute` at `time` where `earlier` are the prim's
// `earlierTimes`: an attribute whose value at `time` was a default keeps it
// as samples at the earlier times.
bool setKeepingEarlierFrames( const PXR_NS::UsdAttribute &attribute, const PXR_NS::VtValue &value,
                              PXR_NS::UsdTimeCode time, const std::vector<PXR_NS::UsdTimeCode> &earlier );

// Authors `matrix` as the transform of a prim of a caller's stage at `time`:
// as one matrix op, or, on a prim that holds the translate, orient and
// scale ops of a transform that turns, as those ops where the matrix splits
// into them. A prim the scene did not define keeps its earlier frames (see
// `earlierTimes`): other ops it held are first written into the matrix op
// at the times they were sampled at (or, held, at the earlier times).
void setStageTransform( const USDScene::IO &io, const PXR_NS::UsdPrim &prim, const PXR_NS::GfMatrix4d &matrix,
                        PXR_NS::UsdTimeCode time );

// Where a location's transform, bound and attributes are written: a prim
// of a stage, through the Usd API (`StageAuthor`), or a prim of a layer
// written on its own, through Sdf as the Usd API would author it
// (`LayerAuthor`). Both create attributes as `UsdPrim::CreateAttribute`
// does and set values with a warning when USD refuses them, and note the
// times they sample for the range of the file. Hidden, as the file's state
// they hold is.
class __attribute__( ( visibility( "hidden" ) ) ) StageAuthor
{
  public:
    using Attribute = PXR_NS::UsdAttribute;

    StageAuthor( USDScene::IO &io, const PXR_NS::UsdPrim &prim ) : m_io( io ), m_prim( prim ) {}

    PXR_NS::SdfPath path() const { return m_prim.GetPath(); }

    template<typename Schema>
    bool isA() const
    {
        return m_prim.IsA<Schema>();
    }

    Attribute create( const PXR_NS::TfToken &name, const PXR_NS::SdfValueTypeName &typeName,
                      PXR_NS::SdfVariability variability = PXR_NS::SdfVariabilityVarying, bool custom = false ) const
    {
        return m_prim.CreateAttribute( name, typeName, custom, variability );
    }

    // Whether the prim has a property `name` already.
    bool has( const PXR_NS::TfToken &name ) const { return bool( m_prim.GetProperty( name ) ); }

    void set( const Attribute &attribute, const PXR_NS::VtValue &value, PXR_NS::UsdTimeCode time ) const
    {
        if( !attribute || !setKeepingEarlierFrames( attribute, value, time, earlierTimes( m_io, m_prim, time ) ) )
        {
            warnRefused( attribute ? attribute.GetPath() : PXR_NS::SdfPath(), value, time );
        }
        else if( !time.IsDefault() )
        {
            m_io.writtenTimes.add( time.GetValue() );
        }
    }

    bool setKind( const PXR_NS::TfToken &kind ) const { return PXR_NS::UsdModelAPI( m_prim ).SetKind( kind ); }

    void setMatrixTransform( const PXR_NS::GfMatrix4d &matrix, PXR_NS::UsdTimeCode time ) const
    {
        setStageTransform( m_io, m_prim, matrix, time );
        m_io.writtenTimes.add( time.GetValue() );
    }

  private:
    USDScene::IO &m_io;
    PXR_NS::UsdPrim m_prim;
};

class __attribute__( ( visibility( "hidden" ) ) ) LayerAuthor
{
  public:
    using Attribute = PXR_NS::SdfAttributeSpecHandle;

    LayerAuthor( USDScene::IO &io, const AuthoringAlgo::PrimTarget &target ) : m_io( io ), m_target( target ) {}

    const PXR_NS::SdfPath &path() const { return m_target.path(); }

    // As the stage composes the prim's type: the schema of its type name.
    // The answers for the type names known to the schema registry are
    // remembered by each thread: finding the type of a name, and the
    // schema's own, take TfType's lock every time, and a bound or a
    // transform written at every time asks again each time.
    template<typename Schema>
    bool isA() const
    {
        PXR_NS::TfToken typeName;
        if( !m_target.specPath().IsPrimPath() ||
            !m_target.layer()->HasField( m_target.specPath(), PXR_NS::SdfFieldKeys->TypeName, &typeName ) )
        {
            return false;
        }
        thread_local std::unordered_map<PXR_NS::TfToken, bool, PXR_NS::TfToken::HashFunctor> known;
        const auto found = known.find( typeName );
        if( found != known.end() )
        {
            return found->second;
        }
        const PXR_NS::TfType type = PXR_NS::UsdSchemaRegistry::GetTypeFromSchemaTypeName( typeName );
        if( type.IsUnknown() )
        {
            // A schema's plug-in may yet be loaded: asked again next time.
            return false;
        }
        const bool result = type.IsA<Schema>();
        if( known.size() >= 256 )
        {
            known.clear();
        }
        known.emplace( typeName, result );
        return result;
    }

    Attribute create( const PXR_NS::TfToken &name, const PXR_NS::SdfValueTypeName &typeName,
                      PXR_NS::SdfVariability variability = PXR_NS::SdfVariabilityVarying, bool custom = false ) const
    {
        return AuthoringAlgo::createAttribute( m_target, name, typeName, variability, custom );
    }

    bool has( const PXR_NS::TfToken &name ) const
    {
        return m_target.specPath().IsPrimPath() &&
               m_target.layer()->HasSpec( m_target.specPath().AppendProperty( name ) );
    }

    void set( const Attribute &attribute, const PXR_NS::VtValue &value, PXR_NS::UsdTimeCode time ) const
    {
        if( !attribute || !AuthoringAlgo::setValue( m_target, attribute, value, time ) )
        {
            warnRefused( attribute ? attribute->GetPath() : PXR_NS::SdfPath(), value, time );
        }
        else if( !time.IsDefault() )
        {
            m_io.writtenTimes.add( time.GetValue() );
        }
    }

    bool setKind( const PXR_NS::TfToken &kind ) const
    {
        return AuthoringAlgo::setMetadata( AuthoringAlgo::primSpec( m_target ), PXR_NS::SdfFieldKeys->Kind,
                                           PXR_NS::VtValue( kind ) );
    }

    // What `UsdGeomXformable::MakeMatrixXform` leaves: the one op in the
    // op order, which is authored before the op, as USD clears it first.
    // A transform that turns is split into ops when the file is saved,
    // once all its samples are known.
    void setMatrixTransform( const PXR_NS::GfMatrix4d &matrix, PXR_NS::UsdTimeCode time ) const
    {
        static const PXR_NS::VtValue g_order( PXR_NS::VtTokenArray{ g_transformOpName } );
        PXR_NS::VtValue order;
        if( !m_target.layer()->HasField( m_target.specPath().AppendProperty( PXR_NS::UsdGeomTokens->xformOpOrder ),
                                         PXR_NS::SdfFieldKeys->Default, &order ) ||
            order != g_order )
        {
            set( create( PXR_NS::UsdGeomTokens->xformOpOrder, PXR_NS::SdfValueTypeNames->TokenArray,
                         PXR_NS::SdfVariabilityUniform ),
                 g_order, PXR_NS::UsdTimeCode::Default() );
        }
        set( create( g_transformOpName, PXR_NS::SdfValueTypeNames->Matrix4d ), PXR_NS::VtValue( matrix ), time );
    }

  private:
    USDScene::IO &m_io;
    AuthoringAlgo::PrimTarget m_target;
};

// After the object of a location was written at `time` onto `target`
// (the layer written on its own, or the stage's edit target): a value the
// object held at other times but not at this one, or holds now for the
// first time, is absent where it was absent (a USD sample holds until the
// next, and the first holds before it, so an attribute left alone would
// fill the gap with its neighbour). Each attribute of the object's that
// has samples at other times and none at `time` is blocked at `time`; one
// whose only sample is at `time` is blocked at the times the object's
// other attributes were sampled at. The location's own attributes
// (transform, extent, visibility, purpose, collections and the custom
// attributes) are not the object's.
// On a caller's stage, `earlier` are the prim's `earlierTimes`: an object
// held whole as defaults, written again at `time`, keeps its defaults
// there.
void keepObjectGaps( const AuthoringAlgo::PrimTarget &target, PXR_NS::UsdTimeCode time,
                     const std::vector<PXR_NS::UsdTimeCode> &earlier );

// Calls `write` with the author of the location: on a layer written on its
// own, in one change block, once any view the scene was reading itself
// through is dropped.
template<typename Write>
void authorLocation( USDScene::IO &io, const USDScene::Location &location, const Write &write )
{
    if( io.layer )
    {
        io.editing();
        const PXR_NS::SdfChangeBlock block;
        write( LayerAuthor( io, AuthoringAlgo::PrimTarget( io.layer, location.path ) ) );
        return;
    }
    write( StageAuthor( io, location.prim ) );
}

} // namespace USDSceneWriting

} // namespace TamrelUSD

#endif // TAMRELUSD_USDSCENEWRITING_H
