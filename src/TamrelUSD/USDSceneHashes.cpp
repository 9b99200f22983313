// The hashes of the USD scene's locations, and how they tell prims apart.

#include "TamrelUSD/USDScene.h"

#include "SkinningAlgo.h"
#include "USDSceneAttributes.h"
#include "USDSceneIO.h"

#include "TamrelUSD/ObjectAlgo.h"

#include "Tamrel/MurmurHash.h"

#include <pxr/base/tf/token.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/relationship.h>
#include <pxr/usd/usdGeom/boundable.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>
#include <pxr/usd/usdGeom/xformable.h>
#include <pxr/usd/usdSkel/tokens.h>

#include <cstdint>
#include <string>

PXR_NAMESPACE_USING_DIRECTIVE

using namespace TamrelUSD;
using namespace TamrelUSD::USDSceneAttributes;
using namespace TamrelUSD::USDSceneIO;

namespace
{

// The properties by which an ancestor of an instance changes what the prims
// of its prototype read: a skeleton binding and its animation (inherited
// down namespace), and constant primvars the prims inherit.
bool bringsContentToInstances( const UsdPrim &prim )
{
    for( const TfToken &name : { UsdSkelTokens->skelSkeleton, UsdSkelTokens->skelAnimationSource } )
    {
        const UsdRelationship relationship = prim.GetRelationship( name );
        if( relationship && relationship.HasAuthoredTargets() )
        {
            return true;
        }
    }
    return false;
}

// Whether the prims of `instance`'s prototype read, through it, content of
// its own: the instance or one of its ancestors binds a skeleton or an
// animation, or carries constant primvars they inherit. Found once per
// instance.
bool instanceHasContentOfItsOwn( USDScene::IO &io, const UsdPrim &instance )
{
    {
        InstanceContent::const_accessor found;
        if( io.instanceContent.find( found, instance.GetPath() ) )
        {
            return found->second;
        }
    }
    bool own = !UsdGeomPrimvarsAPI( instance ).FindInheritablePrimvars().empty();
    for( UsdPrim ancestor = instance; !own && ancestor && !ancestor.IsPseudoRoot(); ancestor = ancestor.GetParent() )
    {
        own = bringsContentToInstances( ancestor );
    }
    io.instanceContent.insert( { instance.GetPath(), own } );
    return own;
}

// The text that names `prim` the same way each time the file is opened:
// its path, or for a prim inside an instancing prototype, the prim's path
// below the prototype's first instance in text order (itself named so when
// it lies in another prototype). The prototype's own path is no name: USD
// numbers prototypes, and picks the instance they are composed from, in
// whatever order its threads meet them, so /__Prototype_1 may be another
// prototype when the file is opened again.
std::string stableText( USDScene::IO &io, const UsdPrim &prim )
{
    if( !prim.IsInPrototype() )
    {
        return prim.GetPath().GetAsString();
    }
    UsdPrim prototype = prim;
    while( !prototype.IsPrototype() )
    {
        prototype = prototype.GetParent();
    }
    std::string prototypeText;
    {
        PrototypeIdentities::const_accessor found;
        if( io.prototypeIdentities.find( found, prototype.GetPath() ) )
        {
            prototypeText = found->second;
        }
    }
    if( prototypeText.empty() )
    {
        for( const UsdPrim &instance : prototype.GetInstances() )
        {
            const std::string text = stableText( io, instance );
            if( prototypeText.empty() || text < prototypeText )
            {
                prototypeText = text;
            }
        }
        io.prototypeIdentities.insert( { prototype.GetPath(), prototypeText } );
    }
    return prototypeText + prim.GetPath().GetAsString().substr( prototype.GetPath().GetAsString().size() );
}

// The quantities whose variation over time a location remembers.
enum class Quantity : unsigned
{
    Object = 0,
    Bound = 1,
    Transform = 2,
};

// Whether a quantity of the location might vary over time, as `ask` finds
// out from USD, remembered by the location until the stage changes. A
// location is asked for its hashes at every frame (a conversion does, to
// find what never changes), and USD's answer walks the prim's attributes
// each time: at every frame of a long range that is most of a conversion.
template<typename Ask>
bool mightVary( const USDScene::Location &location, const USDScene::IO &io, Quantity quantity, Ask ask )
{
    return io.countsStageChanges()
               ? rememberedAnswer( location.variation, io.stageGeneration(), static_cast<unsigned>( quantity ), ask )
               : ask();
}

// Whether the transform of `prim` or of an ancestor it inherits from (up
// to one that resets the transform stack) might vary over time.
bool transformOrAncestorsMightVary( const UsdPrim &prim, const UsdGeomXformable &xformable )
{
    bool result = xformable.TransformMightBeTimeVarying();
    for( UsdPrim ancestor = prim.GetParent(); !result && !ancestor.IsPseudoRoot(); ancestor = ancestor.GetParent() )
    {
        const UsdGeomXformable ancestorXformable( ancestor );
        if( ancestorXformable )
        {
            result = ancestorXformable.TransformMightBeTimeVarying();
            if( ancestorXformable.GetResetXformStack() )
            {
                break;
            }
        }
    }
    return result;
}

// Whether the bound of `prim` might vary over time: its extent's, a skinned
// prim's skeleton animation, or, with no extent authored, the shape's
// parameters', which the bound is computed from.
bool boundMightVary( const UsdPrim &prim, const UsdGeomBoundable &boundable )
{
    const UsdAttribute extentAttr = boundable.GetExtentAttr();
    if( extentAttr.ValueMightBeTimeVarying() )
    {
        return true;
    }
    // A skinned prim is bounded by its deformed points, which follow the
    // skeleton's animation.
    if( prim.IsA<UsdGeomPointBased>() && SkinningAlgo::skelRootOf( prim ) &&
        SkinningAlgo::skeletonAnimationMightBeTimeVarying( prim ) )
    {
        return true;
    }
    if( hasAuthoredValue( extentAttr ) )
    {
        return false;
    }
    for( const UsdAttribute &attribute : prim.GetAttributes() )
    {
        if( attribute.ValueMightBeTimeVarying() )
        {
            return true;
        }
    }
    return false;
}

// How a hash tells a prim apart: by the text of its path, which, unlike
// USD's path hash (the identity of a path node, which lives only while
// something holds it), is the same each time a file is opened and is never
// another path's. Every instance of a prototype shares the prims inside it,
// so an instance proxy is told by the prototype's prim (the host then
// caches what it read once for all instances), unless the instance brings
// content of its own or `ownPath` asks for the proxy's own path; a leading
// "p" keeps the shared name apart from the same path told for itself.
void appendPrimIdentity( USDScene::IO &io, const UsdPrim &prim, Tamrel::MurmurHash &h, bool ownPath = false )
{
    if( prim.IsInstanceProxy() && !ownPath )
    {
        UsdPrim instance = prim.GetParent();
        while( instance && !instance.IsInstance() )
        {
            instance = instance.GetParent();
        }
        if( instance && !instanceHasContentOfItsOwn( io, instance ) )
        {
            h.append( 'p' );
            h.append( stableText( io, prim.GetPrimInPrototype() ) );
            return;
        }
    }
    h.append( prim.GetPath().GetAsString() );
}

} // namespace

void USDScene::hash( HashType hashType, double time, Tamrel::MurmurHash &h ) const
{
    if( const USDScenePtr view = readingView() )
    {
        view->hash( hashType, time, h );
        return;
    }
    SceneInterface::hash( hashType, time, h );
    h.append( static_cast<std::int32_t>( hashType ) );
    switch( hashType )
    {
    case TransformHash:
        transformHash( time, h );
        break;
    case AttributesHash:
        attributesHash( time, h );
        break;
    case BoundHash:
        boundHash( time, h );
        break;
    case ObjectHash:
        objectHash( time, h );
        break;
    case ChildNamesHash:
        childNamesHash( time, h );
        break;
    case HierarchyHash:
        hierarchyHash( time, h );
        break;
    }
}

void USDScene::transformHash( double time, Tamrel::MurmurHash &h ) const
{
    const UsdPrim &prim = location->prim;
    const UsdGeomXformable xformable( prim );
    if( !xformable )
    {
        // The turn of a top-level location is a transform of its own, which
        // never varies.
        if( !isRoot() && isTurnedToYUp() )
        {
            h.append( io->hashName );
            appendPrimIdentity( *io, prim, h );
        }
        return;
    }
    if( !xformable.GetResetXformStack() || prim.GetParent().IsPseudoRoot() )
    {
        h.append( io->hashName );
        appendPrimIdentity( *io, prim, h );
        if( mightVary( *location, *io, Quantity::Transform, [&] { return xformable.TransformMightBeTimeVarying(); } ) )
        {
            h.append( time );
        }
        return;
    }
    // A prim that resets the stack is read relative to its ancestors' world
    // transforms: it varies with them, and differs between instances.
    h.append( io->hashName );
    appendPrimIdentity( *io, prim, h, /* ownPath = */ true );
    const bool varies = mightVary( *location, *io, Quantity::Transform,
                                   [&] { return transformOrAncestorsMightVary( prim, xformable ); } );
    if( varies )
    {
        h.append( time );
    }
}

void USDScene::attributesHash( double time, Tamrel::MurmurHash &h ) const
{
    if( isRoot() )
    {
        return;
    }
    const UsdPrim &prim = location->prim;
    const UsdAttribute visibility = visibilityAttribute( prim );
    const bool authoredVisibility = hasAuthoredValue( visibility );
    bool custom = false;
    bool varies = authoredVisibility && visibility.ValueMightBeTimeVarying();
    for( const UsdAttribute &attribute : prim.GetAuthoredAttributes() )
    {
        if( isHostAttribute( attribute ) )
        {
            custom = true;
            varies = varies || attribute.ValueMightBeTimeVarying();
            if( varies )
            {
                break;
            }
        }
    }
    if( !authoredVisibility && !custom && !hasAuthoredPurpose( prim ) && !hasKind( prim ) )
    {
        return;
    }
    h.append( io->hashName );
    appendPrimIdentity( *io, prim, h );
    if( varies )
    {
        h.append( time );
    }
}

void USDScene::boundHash( double time, Tamrel::MurmurHash &h ) const
{
    const UsdGeomBoundable boundable( location->prim );
    if( !boundable )
    {
        return;
    }
    h.append( io->hashName );
    appendPrimIdentity( *io, location->prim, h );
    const bool varying =
        mightVary( *location, *io, Quantity::Bound, [&] { return boundMightVary( location->prim, boundable ); } );
    if( varying )
    {
        h.append( time );
    }
}

void USDScene::objectHash( double time, Tamrel::MurmurHash &h ) const
{
    if( !ObjectAlgo::canReadObject( location->prim ) )
    {
        return;
    }
    h.append( io->hashName );
    appendPrimIdentity( *io, location->prim, h );
    if( mightVary( *location, *io, Quantity::Object,
                   [&] { return ObjectAlgo::objectMightBeTimeVarying( location->prim ); } ) )
    {
        h.append( time );
    }
}

void USDScene::childNamesHash( double time, Tamrel::MurmurHash &h ) const
{
    (void)time;
    h.append( io->hashName );
    appendPrimIdentity( *io, location->prim, h );
}

void USDScene::hierarchyHash( double time, Tamrel::MurmurHash &h ) const
{
    h.append( io->hashName );
    appendPrimIdentity( *io, location->prim, h );
    h.append( time );
}

void USDScene::hashSet( const Name &setName, Tamrel::MurmurHash &h ) const
{
    if( const USDScenePtr view = readingView() )
    {
        view->hashSet( setName, h );
        return;
    }
    SceneInterface::hashSet( setName, h );
    h.append( io->hashName );
    // Sets are never shared between instances: the proxy's own path.
    appendPrimIdentity( *io, location->prim, h, /* ownPath = */ true );
    h.append( setName );
}
