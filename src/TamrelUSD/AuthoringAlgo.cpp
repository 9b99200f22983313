/*
 * Authors prims, attributes, relationships, API schemas and primvars straight into the specs of
 * one Sdf layer, making for itself the checks and choices that USD's stage calls would make. A
 * target binds a path either to a bare layer or to a stage's current edit target, and carries the
 * path the spec has in that layer and, for a stage, the composed prim. Creating a property looks
 * for the layer's own spec first, then gets the prim spec, then picks a declaration; the resulting
 * spec is handed to the setters, which treat a null one as a refusal already reported. Failures
 * are raised as Tf diagnostics and come back as false or a null handle.
 */
#include "TamrelUSD/AuthoringAlgo.h"

#include "ValueBits.h"

#include <pxr/base/arch/demangle.h>
#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/tf/stringUtils.h>
#include <pxr/base/tf/type.h>
#include <pxr/usd/sdf/listOp.h>
#include <pxr/usd/sdf/opaqueValue.h>
#include <pxr/usd/sdf/propertySpec.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/editTarget.h>
#include <pxr/usd/usd/primDefinition.h>
#include <pxr/usd/usd/property.h>
#include <pxr/usd/usd/schemaRegistry.h>
#include <pxr/usd/usd/tokens.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/tokens.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>

PXR_NAMESPACE_USING_DIRECTIVE

using TamrelUSD::AuthoringAlgo::PrimTarget;

namespace
{

// The two halves of a primvar's naming: a primvar "st" is stored as "primvars:st" and its indices
// as "primvars:st:indices". The prefix is added when the primvar is created, the suffix when its
// indices are set.
const std::string g_primvarsPrefix( "primvars:" );
const std::string g_indicesSuffix( ":indices" );

bool hasLayer( const PrimTarget &target )
{
    // A target built from a null stage has no layer either, so the absence of a layer stands for
    // both cases; how the target was made decides which of the two messages is given.
    if( target.layer() )
    {
        return true;
    }
    // Raised before anything else is asked of the target, as the functions after this check use
    // the layer without testing it again.
    TF_CODING_ERROR( target.forStage() ? "Invalid stage" : "Invalid layer" );
    return false;
}

// The text of a property's path for messages; the pseudo-root holds no
// properties, and a name that is not a property name makes no path.
std::string propertyText( const SdfPath &primPath, const TfToken &name )
{
    return primPath.GetString() + "." + name.GetString();
}

// Whether USD lets the prim be edited: as `UsdStage` checks, only when the
// edit target is one of the stage's own layers and maps the prim to itself,
// and then prims of instancing prototypes and instance proxies are not.
bool editable( const PrimTarget &target, const char *operation )
{
    // A target on a bare layer has no stage and passes here: instancing is a matter of
    // composition, which a layer alone knows nothing of.
    const UsdStagePtr &stage = target.stage();
    if( !stage || !stage->HasLocalLayer( target.layer() ) || target.specPath() != target.path() )
    {
        return true;
    }
    const SdfPath &path = target.path();
    // The prim may not exist yet, as when it is about to be defined. Its own flags are then not to
    // be had, and the path alone tells whether it lies in a prototype.
    const UsdPrim &prim = target.composedPrim();
    const bool inPrototype = prim ? prim.IsInPrototype() : UsdPrim::IsPathInPrototype( path );
    if( inPrototype )
    {
        TF_CODING_ERROR( "Cannot %s at path <%s>; authoring to an instancing prototype is not allowed.", operation,
                         path.GetText() );
        return false;
    }
    // For a prim that does not exist yet, the nearest existing ancestors answer instead. To create
    // /Set/Chair/Leg/Bolt where /Set/Chair is an instance without a Leg, the loop finds nothing at
    // /Set/Chair/Leg, then meets the instance at /Set/Chair and refuses. It ends at the
    // pseudo-root, which is not a prim path.
    bool inInstance = prim && prim.IsInstanceProxy();
    for( SdfPath ancestor = path.GetParentPath(); !prim && !inInstance && ancestor.IsPrimPath();
         ancestor = ancestor.GetParentPath() )
    {
        const UsdPrim ancestorPrim = stage->GetPrimAtPath( ancestor );
        inInstance = ancestorPrim && ( ancestorPrim.IsInstance() || ancestorPrim.IsInstanceProxy() );
    }
    if( inInstance )
    {
        TF_CODING_ERROR( "Cannot %s at path <%s>; authoring to an instance proxy is not allowed.", operation,
                         path.GetText() );
        return false;
    }
    return true;
}

// The prim's type name as it stands once the target's own edits are in:
// the layer's opinion when it has one, else the stage's.
TfToken primTypeName( const PrimTarget &target )
{
    // The composed prim was looked up when the target was made, while the layer is read now, so a
    // type just written in the layer takes precedence. With neither opinion nor composed prim the
    // name stays empty.
    TfToken typeName;
    if( !target.layer()->HasField( target.specPath(), SdfFieldKeys->TypeName, &typeName ) && target.composedPrim() )
    {
        typeName = target.composedPrim().GetTypeName();
    }
    return typeName;
}

// What the prim's schemas declare: its type's definition, composed with the
// API schemas applied to it when there are any.
class SchemaDefinition
{
  public:
    // Without applied schemas the definition belongs to the registry and is only pointed at; with
    // them a new one is composed and held by this object. An untyped prim with no applied schema
    // has no definition at all, so the look-ups below return an invalid result and the caller goes
    // on to its next choice.
    explicit SchemaDefinition( const PrimTarget &target )
    {
        const UsdSchemaRegistry &registry = UsdSchemaRegistry::GetInstance();
        const TfToken typeName = primTypeName( target );
        const TfTokenVector applied = TamrelUSD::AuthoringAlgo::appliedSchemas( target );
        if( applied.empty() )
        {
            m_definition = typeName.IsEmpty() ? nullptr : registry.FindConcretePrimDefinition( typeName );
        }
        else
        {
            m_composed = registry.BuildComposedPrimDefinition( typeName, applied );
            m_definition = m_composed.get();
        }
    }

    UsdPrimDefinition::Attribute attribute( const TfToken &name ) const
    {
        return m_definition ? m_definition->GetAttributeDefinition( name ) : UsdPrimDefinition::Attribute();
    }

    UsdPrimDefinition::Relationship relationship( const TfToken &name ) const
    {
        return m_definition ? m_definition->GetRelationshipDefinition( name ) : UsdPrimDefinition::Relationship();
    }

  private:
    const UsdPrimDefinition *m_definition = nullptr;
    std::unique_ptr<UsdPrimDefinition> m_composed;
};

// The strongest spec of the property in the stage's other layers, when the
// target is a stage's; null otherwise.
SdfPropertySpecHandle strongestComposedSpec( const PrimTarget &target, const TfToken &name )
{
    // A bare layer, or a prim not yet composed on the stage, has no weaker opinions to consult.
    if( !target.composedPrim() )
    {
        return SdfPropertySpecHandle();
    }
    const UsdProperty property = target.composedPrim().GetProperty( name );
    if( !property )
    {
        return SdfPropertySpecHandle();
    }
    // The stack runs from strongest to weakest. The callers have already found nothing at the
    // target's own spec path, so the front entry is an opinion from some other site, and the new
    // spec is to agree with it in type and variability.
    const SdfPropertySpecHandleVector stack = property.GetPropertyStack();
    return stack.empty() ? SdfPropertySpecHandle() : stack.front();
}

// The spec in `found` must be valid, since its type is read for the message. Both the scene path
// and the path in the layer are given, as an edit target may map one to a different other.
void specTypeMismatch( const PrimTarget &target, const char *wanted, const TfToken &name,
                       const SdfPropertySpecHandle &found )
{
    TF_RUNTIME_ERROR( "Spec type mismatch.  Failed to create %s for <%s> at <%s> in @%s@.  %s already at that "
                      "location.",
                      wanted, propertyText( target.path(), name ).c_str(),
                      propertyText( target.specPath(), name ).c_str(), target.layer()->GetIdentifier().c_str(),
                      TfStringify( found->GetSpecType() ).c_str() );
}

// Whatever is not an attribute spec is taken for a relationship, so instantiate this, and
// existingSpec with it, for those two kinds alone.
template<typename Spec>
constexpr SdfSpecType specTypeOf()
{
    return std::is_same<Spec, SdfAttributeSpec>::value ? SdfSpecTypeAttribute : SdfSpecTypeRelationship;
}

// The existing property spec of the layer, or, failing that, whether one of
// another kind stands there (an error) in `clash`.
template<typename Spec>
SdfHandle<Spec> existingSpec( const PrimTarget &target, const TfToken &name, const char *wanted, bool &clash )
{
    // A null result has two meanings that callers must tell apart through this flag: false means
    // the place is free and a spec may be created, true means a spec of the other kind stands
    // there and the error has been raised, so the caller has to stop without another message.
    clash = false;
    const SdfPath path = target.specPath().AppendProperty( name );
    // The layer's own record of the spec's type says first whether there is
    // one, and of which kind: a handle asked for by its kind costs a look-up
    // in Sdf's registry of handles and a check of the kind through TfType's
    // registry, under its lock, for every value a writer sets. (An absolute
    // property path is its own canonical path.)
    if( path.IsAbsolutePath() )
    {
        const SdfSpecType type = target.layer()->GetSpecType( path );
        if( type == SdfSpecTypeUnknown )
        {
            return SdfHandle<Spec>();
        }
        // The recorded type matches, which is what makes the unchecked cast below valid. A spec of
        // the other kind falls through to the checked look-up, which ends in the mismatch error.
        if( type == specTypeOf<Spec>() )
        {
            return SdfSpecStatic_cast<SdfHandle<Spec>>( target.layer()->GetObjectAtPath( path ) );
        }
    }
    const SdfPropertySpecHandle found = target.layer()->GetPropertyAtPath( path );
    if( !found )
    {
        return SdfHandle<Spec>();
    }
    if( SdfHandle<Spec> spec = TfDynamic_cast<SdfHandle<Spec>>( found ) )
    {
        return spec;
    }
    specTypeMismatch( target, wanted, name, found );
    clash = true;
    return SdfHandle<Spec>();
}

// Whether `name` is a valid property name. A writer uses a few names again
// at every value it sets, and the check parses the whole name each time (a
// twentieth of the writing of a moving scene): the names found valid are
// remembered by each thread.
bool validPropertyName( const TfToken &name )
{
    // Being the thread's own, the set needs no lock. Names that fail are not kept, so an invalid
    // one is parsed again at each call.
    thread_local std::unordered_set<TfToken, TfToken::HashFunctor> valid;
    if( valid.count( name ) )
    {
        return true;
    }
    if( !SdfPath::IsValidNamespacedIdentifier( name.GetString() ) )
    {
        return false;
    }
    // A bound on memory for scenes with very many property names. Emptying the set loses no
    // correctness: a forgotten name is parsed once more and put back.
    if( valid.size() >= 1024 )
    {
        valid.clear();
    }
    valid.insert( name );
    return true;
}

// Whether a property can be looked up by `name` below the prim: the
// pseudo-root holds none, and an invalid name makes no path. Sdf itself
// then refuses the spec, with its own error.
bool lookable( const PrimTarget &target, const TfToken &name )
{
    return target.specPath().IsPrimPath() && validPropertyName( name );
}

} // namespace

namespace TamrelUSD
{
namespace AuthoringAlgo
{

//////////////////////////////////////////////////////////////////////////
// PrimTarget
//////////////////////////////////////////////////////////////////////////

PrimTarget::PrimTarget( const SdfLayerHandle &layer, const SdfPath &path )
    : m_layer( layer ), m_path( path ), m_specPath( path )
{
}

// The edit target and the composed prim are read once, here. A target made before its prim exists
// on the stage keeps an empty composed prim, and one made before the stage's edit target is
// switched goes on writing to the former layer; make a new one, or call at(), after such a change.
PrimTarget::PrimTarget( const UsdStagePtr &stage, const SdfPath &path )
    : m_path( path ), m_specPath( path ), m_stage( stage ), m_forStage( true )
{
    if( !stage )
    {
        return;
    }
    const UsdEditTarget &editTarget = stage->GetEditTarget();
    m_layer = editTarget.GetLayer();
    // Only absolute prim paths map; anything else is refused, with USD's
    // error, by what is asked of the target.
    if( path.IsAbsolutePath() && path.IsAbsoluteRootOrPrimPath() )
    {
        // The mapping gives an empty path when the edit target cannot reach the prim, for instance
        // one outside the reference it edits through. Code that creates specs has to test for
        // that.
        m_specPath = editTarget.MapToSpecPath( path );
        m_composedPrim = stage->GetPrimAtPath( path );
    }
    // The edit target's offset takes layer time to stage time, and writing needs the reverse. With
    // an offset of 10 and a scale of 1, a value meant for stage time 15 belongs at time 5 in the
    // layer.
    m_sceneToLayer = editTarget.GetMapFunction().GetTimeOffset().GetInverse();
}

double PrimTarget::timeCodesPerSecond() const
{
    if( m_stage )
    {
        return m_stage->GetTimeCodesPerSecond();
    }
    // With neither stage nor layer the answer is 24, the rate USD itself assumes where none is
    // authored.
    return m_layer ? m_layer->GetTimeCodesPerSecond() : 24.0;
}

PrimTarget PrimTarget::at( const SdfPath &path ) const
{
    // The new target is built from scratch rather than copied, so the spec path and the composed
    // prim belong to `path`. The flag is tested instead of the stage, so that a target with a null
    // stage stays a stage target and keeps its own error message.
    if( m_forStage )
    {
        return PrimTarget( m_stage, path );
    }
    return PrimTarget( m_layer, path );
}

//////////////////////////////////////////////////////////////////////////
// Prims
//////////////////////////////////////////////////////////////////////////

bool definePrim( const PrimTarget &target, const TfToken &typeName )
{
    // Arguments are checked in full before the layer is touched. A failure later, in the loop,
    // leaves the levels already authored where they are.
    if( !hasLayer( target ) )
    {
        return false;
    }
    const SdfPath &path = target.path();
    if( !path.IsAbsolutePath() )
    {
        TF_CODING_ERROR( "Path must be an absolute path: <%s>", path.GetText() );
        return false;
    }
    if( !path.IsAbsoluteRootOrPrimPath() )
    {
        TF_CODING_ERROR( "Path must be a prim path: <%s>", path.GetText() );
        return false;
    }
    if( path.ContainsPrimVariantSelection() )
    {
        TF_CODING_ERROR( "Path must not contain variant selections: <%s>", path.GetText() );
        return false;
    }
    if( !editable( target, "create prim" ) )
    {
        return false;
    }

    // Top down, as USD defines the ancestors before the prim: a level is
    // authored when it is missing, not defined, or (the prim itself) of
    // another type.
    for( const SdfPath &level : path.GetPrefixes() )
    {
        // The requested type concerns the last level alone. An ancestor has an empty type here,
        // which accepts whatever type it already has and writes none.
        const bool isPrim = level == path;
        const TfToken &levelType = isPrim ? typeName : TfToken();
        bool defined = false;
        TfToken existingType;
        SdfPath specPath = level;
        if( target.stage() )
        {
            // Targets for the ancestors are made as the loop reaches them, so their state includes
            // the levels authored just before.
            const PrimTarget levelTarget = isPrim ? target : target.at( level );
            specPath = levelTarget.specPath();
            if( const UsdPrim &prim = levelTarget.composedPrim() )
            {
                defined = prim.IsDefined();
                existingType = prim.GetTypeName();
            }
        }
        else if( const SdfPrimSpecHandle spec = target.layer()->GetPrimAtPath( level ) )
        {
            // Both `def` and `class` count as defining; an `over` does not, so a prim that has
            // just overs is authored below.
            defined = SdfIsDefiningSpecifier( spec->GetSpecifier() );
            existingType = spec->GetTypeName();
        }
        // Take a Sphere at /World/Geo/Ball, with /World defined and /World/Geo a mere `over`:
        // /World is skipped, /World/Geo becomes a `def` without a type, and /World/Geo/Ball is
        // created as a `def` of type Sphere.
        if( defined && ( levelType.IsEmpty() || existingType == levelType ) )
        {
            continue;
        }

        // Tells whether Sdf has reported its own error for the failed creation, so that the
        // general message is added just when nothing else was said, as for an empty spec path.
        TfErrorMark errors;
        const SdfPrimSpecHandle spec =
            specPath.IsEmpty() ? SdfPrimSpecHandle() : SdfCreatePrimInLayer( target.layer(), specPath );
        if( !spec )
        {
            if( errors.IsClean() )
            {
                TF_RUNTIME_ERROR( "Failed to create primSpec for <%s>", level.GetText() );
            }
            return false;
        }
        // New specs from SdfCreatePrimInLayer are overs and are turned into definitions here. A
        // `class` whose type differs from the one asked for gets this far too and ends as a `def`.
        if( spec->GetSpecifier() != SdfSpecifierDef )
        {
            spec->SetSpecifier( SdfSpecifierDef );
        }
        if( !levelType.IsEmpty() && spec->GetTypeName() != levelType )
        {
            spec->SetTypeName( levelType.GetString() );
        }
    }
    return true;
}

SdfPrimSpecHandle primSpec( const PrimTarget &target )
{
    if( !hasLayer( target ) || !editable( target, "create prim spec" ) )
    {
        return SdfPrimSpecHandle();
    }
    // Tested before the prim path check below, which the root path would not pass.
    if( target.specPath().IsAbsoluteRootPath() )
    {
        // What holds the layer's own metadata; Sdf refuses properties on it.
        return target.layer()->GetPseudoRoot();
    }
    if( target.specPath().IsEmpty() || !target.specPath().IsPrimPath() )
    {
        TF_CODING_ERROR( "Cannot create a prim spec at <%s>", target.specPath().GetText() );
        return SdfPrimSpecHandle();
    }
    // Gives back the existing spec unmodified, or creates it as an `over` together with its
    // missing parents. Asking for a prim's spec can thus change the layer, but does not define the
    // prim.
    return SdfCreatePrimInLayer( target.layer(), target.specPath() );
}

//////////////////////////////////////////////////////////////////////////
// Attributes
//////////////////////////////////////////////////////////////////////////

SdfAttributeSpecHandle createAttribute( const PrimTarget &target, const TfToken &name, const SdfValueTypeName &typeName,
                                        SdfVariability variability, bool custom )
{
    // The type, variability and custom flag passed in are the last resort: an existing spec, then
    // the schema, then the strongest opinion elsewhere go first. Asking for "points" as float3[]
    // on a Mesh gives a point3f[] attribute, since that is what the schema declares. Callers must
    // not assume that the spec returned has the type they named.
    if( !hasLayer( target ) || !editable( target, "create property spec" ) )
    {
        return SdfAttributeSpecHandle();
    }
    if( !lookable( target, name ) )
    {
        const SdfPrimSpecHandle owner = primSpec( target );
        return owner ? SdfAttributeSpec::New( owner, name.GetString(), typeName, variability, custom )
                     : SdfAttributeSpecHandle();
    }

    bool clash = false;
    if( SdfAttributeSpecHandle spec = existingSpec<SdfAttributeSpec>( target, name, "SdfAttributeSpec", clash ) )
    {
        return spec;
    }
    if( clash )
    {
        return SdfAttributeSpecHandle();
    }

    // From here on the layer may change: a missing owner is created as an `over`, and it stays
    // even if the property is then refused because a weaker spec is of another kind.
    const SdfPrimSpecHandle owner = primSpec( target );
    if( !owner )
    {
        return SdfAttributeSpecHandle();
    }
    if( const UsdPrimDefinition::Attribute declared = SchemaDefinition( target ).attribute( name ) )
    {
        return SdfAttributeSpec::New( owner, name.GetString(), declared.GetTypeName(), declared.GetVariability() );
    }
    if( const SdfPropertySpecHandle weaker = strongestComposedSpec( target, name ) )
    {
        const SdfAttributeSpecHandle copied = TfDynamic_cast<SdfAttributeSpecHandle>( weaker );
        if( !copied )
        {
            specTypeMismatch( target, "SdfAttributeSpec", name, weaker );
            return SdfAttributeSpecHandle();
        }
        return SdfAttributeSpec::New( owner, name.GetString(), copied->GetTypeName(), copied->GetVariability(),
                                      copied->IsCustom() );
    }
    // Nothing knows the property, so the caller's description is taken as it is.
    return SdfAttributeSpec::New( owner, name.GetString(), typeName, variability, custom );
}

// Raises no error of its own: an empty type name means that nothing declares the attribute or that
// it cannot be looked up, and setValue turns that into a message.
SdfValueTypeName attributeTypeName( const PrimTarget &target, const TfToken &name )
{
    if( !target.layer() || !lookable( target, name ) )
    {
        return SdfValueTypeName();
    }
    // The stage resolves the type name over its layers as they stand, the
    // target's own edits included.
    if( target.composedPrim() )
    {
        if( const UsdAttribute attribute = target.composedPrim().GetAttribute( name ) )
        {
            const SdfValueTypeName resolved = attribute.GetTypeName();
            if( !resolved.GetAsToken().IsEmpty() )
            {
                return resolved;
            }
        }
    }
    if( const SdfAttributeSpecHandle spec =
            target.layer()->GetAttributeAtPath( target.specPath().AppendProperty( name ) ) )
    {
        return spec->GetTypeName();
    }
    if( const UsdPrimDefinition::Attribute declared = SchemaDefinition( target ).attribute( name ) )
    {
        return declared.GetTypeName();
    }
    return SdfValueTypeName();
}

bool setValue( const PrimTarget &target, const SdfAttributeSpecHandle &attribute, const VtValue &value,
               UsdTimeCode time )
{
    if( !attribute )
    {
        // Refused when it was made, with USD's error.
        return false;
    }
    // The property's text is made for a message only: building it for
    // every value set was a tenth of a conversion's writing.
    const auto path = [&] { return propertyText( target.path(), attribute->GetNameToken() ); };
    // A block stands for the absence of a value and may be set on an attribute of whatever type,
    // so it skips the type checks.
    if( !value.IsHolding<SdfValueBlock>() )
    {
        // On its own layer the spec's type is the resolved one, and needs
        // no composed lookup.
        const SdfValueTypeName typeName =
            target.composedPrim() ? attributeTypeName( target, attribute->GetNameToken() ) : attribute->GetTypeName();
        if( typeName.GetAsToken().IsEmpty() )
        {
            TF_RUNTIME_ERROR( "Empty typeName for <%s>", path().c_str() );
            return false;
        }
        const TfType type = typeName.GetType();
        if( type.IsUnknown() )
        {
            TF_RUNTIME_ERROR( "Unknown typename for <%s>: '%s'", path().c_str(), typeName.GetAsToken().GetText() );
            return false;
        }
        // Found once: TfType's registry takes a lock for each search.
        static const TfType g_opaqueType = TfType::Find<SdfOpaqueValue>();
        if( type == g_opaqueType )
        {
            TF_CODING_ERROR( "Can't set value on <%s>: %s-typed attributes cannot have an authored default value",
                             path().c_str(), typeName.GetAsToken().GetText() );
            return false;
        }
        // Types must match exactly; nothing is converted here, so an int given for a double
        // attribute is refused. An empty value is compared as void and so fails with a mismatch
        // message instead of being stored.
        const std::type_info &given = value.IsEmpty() ? typeid( void ) : value.GetTypeid();
        if( !TfSafeTypeCompare( given, type.GetTypeid() ) )
        {
            TF_CODING_ERROR( "Type mismatch for <%s>: expected '%s', got '%s'", path().c_str(),
                             ArchGetDemangled( type.GetTypeid() ).c_str(), ArchGetDemangled( given ).c_str() );
            return false;
        }
    }

    const SdfLayerHandle &layer = attribute->GetLayer();
    if( time.IsDefault() )
    {
        // A default value has no time, so neither the layer offset nor the sharing of samples
        // applies to it.
        layer->SetField( attribute->GetPath(), SdfFieldKeys->Default, value );
    }
    else
    {
        const double layerTime = target.layerTime( time.GetValue() );
        // A scene sampled at every frame gives a value that does not change
        // (topology, a placed transform) again at every frame: the sample
        // shares the storage of the one before it when they are the same
        // value, so that the layer holds such a value once however many
        // frames there are. The same bits, not `==`, which would store a
        // -0.0 as the 0.0 before it.
        double before = 0.0;
        // The test for an earlier sample settles the edge cases. With samples at 1 and 2, writing
        // at 3 brackets to 2 and 2, and the value at 2 is compared. Writing at 2 brackets to 2
        // itself, and writing at 0 gives 1 as the nearest; neither is earlier, so the value is
        // stored as given. Sharing therefore depends on frames being written in ascending order.
        double after = 0.0;
        VtValue previous;
        if( layer->GetBracketingTimeSamplesForPath( attribute->GetPath(), layerTime, &before, &after ) &&
            before < layerTime && layer->QueryTimeSample( attribute->GetPath(), before, &previous ) &&
            ValueBits::identical( previous, value ) )
        {
            layer->SetTimeSample( attribute->GetPath(), layerTime, previous );
        }
        else
        {
            layer->SetTimeSample( attribute->GetPath(), layerTime, value );
        }
    }
    return true;
}

bool setAttribute( const PrimTarget &target, const TfToken &name, const SdfValueTypeName &typeName,
                   const VtValue &value, UsdTimeCode time, SdfVariability variability, bool custom )
{
    // A refused attribute arrives as null and yields false without a second error. The value must
    // suit the type the attribute ends up with, not the one named here: a VtVec3fArray passes for
    // both float3[] and point3f[], which hold the same C++ type.
    return setValue( target, createAttribute( target, name, typeName, variability, custom ), value, time );
}

bool setAttributeCast( const PrimTarget &target, const TfToken &name, const SdfValueTypeName &typeName, VtValue value,
                       UsdTimeCode time )
{
    const SdfAttributeSpecHandle attribute = createAttribute( target, name, typeName );
    if( !attribute )
    {
        return false;
    }
    // The resolved type is asked for after creation, as it may differ from `typeName`. An int 2
    // given for an attribute that turns out to be float is stored as 2.0f.
    const TfType type = attributeTypeName( target, name ).GetType();
    if( !value.IsEmpty() && !type.IsUnknown() && !TfSafeTypeCompare( value.GetTypeid(), type.GetTypeid() ) )
    {
        VtValue cast = VtValue::CastToTypeid( value, type.GetTypeid() );
        // A cast that USD has no conversion for gives an empty value. The original is kept then,
        // so that setValue names its real type in the mismatch error, and so that a value block
        // passes through untouched.
        if( !cast.IsEmpty() )
        {
            value = std::move( cast );
        }
    }
    return setValue( target, attribute, value, time );
}

bool setMetadata( const SdfSpecHandle &spec, const TfToken &key, const VtValue &value )
{
    const SdfSchemaBase &schema = SdfSchema::GetInstance();
    // The key is checked before the spec, so an unregistered key is what gets reported even when
    // the spec is null.
    if( !schema.IsRegistered( key ) )
    {
        TF_CODING_ERROR( "Unregistered metadata field: %s", key.GetText() );
        return false;
    }
    if( !spec )
    {
        TF_CODING_ERROR( "Cannot set metadata. Failed to create spec" );
        return false;
    }
    if( !schema.IsValidFieldForSpec( key, spec->GetSpecType() ) )
    {
        TF_CODING_ERROR( "Cannot set metadata. '%s' is not registered as valid metadata for spec type %s.",
                         key.GetText(), TfStringify( spec->GetSpecType() ).c_str() );
        return false;
    }
    // The type of the value has not been compared with the field's: the caller has to pass the
    // type the field holds, as the primvar setters below do with a token for the interpolation and
    // an int for the element size.
    spec->GetLayer()->SetField( spec->GetPath(), key, value );
    return true;
}

//////////////////////////////////////////////////////////////////////////
// API schemas and relationships
//////////////////////////////////////////////////////////////////////////

bool addAppliedSchema( const PrimTarget &target, const TfToken &schemaName )
{
    const SdfPrimSpecHandle spec = primSpec( target );
    if( !spec )
    {
        TF_WARN( "Unable to create primSpec at path <%s>. Failed to add applied API schema.", target.path().GetText() );
        return false;
    }
    const auto has = [&schemaName]( const TfTokenVector &items )
    { return std::find( items.begin(), items.end(), schemaName ) != items.end(); };

    // This is a copy of the layer's own list edit, empty and not explicit when none is authored. A
    // schema applied by some other layer does not show here and is written again in this one.
    SdfTokenListOp listOp = target.layer()->GetFieldAs<SdfTokenListOp>( spec->GetPath(), UsdTokens->apiSchemas );
    if( listOp.IsExplicit() )
    {
        const TfTokenVector &items = listOp.GetExplicitItems();
        if( has( items ) )
        {
            return true;
        }
        // An explicit list replaces weaker ones, and adding a prepend would switch it out of that
        // mode, so the name joins the end of the explicit items.
        if( !listOp.ReplaceOperations( SdfListOpTypeExplicit, items.size(), 0, { schemaName } ) )
        {
            return false;
        }
    }
    else
    {
        const TfTokenVector &prepended = listOp.GetPrependedItems();
        if( has( prepended ) || has( listOp.GetAppendedItems() ) )
        {
            return true;
        }
        // Inserting at the list's size with nothing replaced appends: prepended items A and B
        // become A, B, C. The order counts, since earlier schemas are stronger in the composed
        // definition.
        if( !listOp.ReplaceOperations( SdfListOpTypePrepended, prepended.size(), 0, { schemaName } ) )
        {
            return false;
        }
    }
    // The edited copy goes back to the layer in one step; until here a failure leaves the field as
    // it was. Take empties `listOp`, which must not be read afterwards.
    spec->SetInfo( UsdTokens->apiSchemas, VtValue::Take( listOp ) );
    return true;
}

TfTokenVector appliedSchemas( const PrimTarget &target )
{
    if( target.composedPrim() )
    {
        return target.composedPrim().GetAppliedSchemas();
    }
    TfTokenVector result;
    SdfTokenListOp listOp;
    if( target.layer() && target.specPath().IsPrimPath() &&
        target.layer()->HasField( target.specPath(), UsdTokens->apiSchemas, &listOp ) )
    {
        // Applied to an empty vector, the list edit is flattened into the names it adds by itself,
        // without what weaker layers might contribute.
        listOp.ApplyOperations( &result );
    }
    return result;
}

SdfRelationshipSpecHandle createRelationship( const PrimTarget &target, const TfToken &name, bool custom )
{
    // Follows the same steps as createAttribute, and the same precedence: existing spec, schema,
    // strongest opinion elsewhere, then the arguments. Keep the two in step when changing either.
    if( !hasLayer( target ) || !editable( target, "create property spec" ) )
    {
        return SdfRelationshipSpecHandle();
    }
    if( !lookable( target, name ) )
    {
        const SdfPrimSpecHandle owner = primSpec( target );
        return owner ? SdfRelationshipSpec::New( owner, name.GetString(), custom, SdfVariabilityUniform )
                     : SdfRelationshipSpecHandle();
    }

    bool clash = false;
    if( SdfRelationshipSpecHandle spec =
            existingSpec<SdfRelationshipSpec>( target, name, "SdfRelationshipSpec", clash ) )
    {
        return spec;
    }
    if( clash )
    {
        return SdfRelationshipSpecHandle();
    }

    const SdfPrimSpecHandle owner = primSpec( target );
    if( !owner )
    {
        return SdfRelationshipSpecHandle();
    }
    if( const UsdPrimDefinition::Relationship declared = SchemaDefinition( target ).relationship( name ) )
    {
        return SdfRelationshipSpec::New( owner, name.GetString(), /* custom = */ false, declared.GetVariability() );
    }
    if( const SdfPropertySpecHandle weaker = strongestComposedSpec( target, name ) )
    {
        const SdfRelationshipSpecHandle copied = TfDynamic_cast<SdfRelationshipSpecHandle>( weaker );
        if( !copied )
        {
            specTypeMismatch( target, "SdfRelationshipSpec", name, weaker );
            return SdfRelationshipSpecHandle();
        }
        // The custom flag comes before the variability here, the reverse of SdfAttributeSpec::New.
        return SdfRelationshipSpec::New( owner, name.GetString(), copied->IsCustom(), copied->GetVariability() );
    }
    // No variability can be passed in, so a relationship that nothing declares is made uniform.
    return SdfRelationshipSpec::New( owner, name.GetString(), custom, SdfVariabilityUniform );
}

bool setTargets( const PrimTarget &target, const SdfRelationshipSpecHandle &relationship, const SdfPathVector &targets )
{
    if( !relationship )
    {
        return false;
    }
    // Targets are gathered here first and written after the loop, so one refused path leaves the
    // relationship's former targets untouched.
    SdfPathVector mapped;
    mapped.reserve( targets.size() );
    const SdfPath anchor = target.path().GetAbsoluteRootOrPrimPath();
    for( const SdfPath &path : targets )
    {
        // Relative targets are resolved from the owning prim: on /World/Ball, "../Mat" means
        // /World/Mat. The absolute form serves the prototype test and the mapping.
        const SdfPath absolute = path.MakeAbsolutePath( anchor );
        SdfPath inLayer = path;
        const char *whyNot = "";
        if( UsdPrim::IsPathInPrototype( absolute ) )
        {
            inLayer = SdfPath();
            whyNot = "Cannot refer to a prototype or an object within a prototype.";
        }
        else if( target.stage() )
        {
            inLayer = target.stage()->GetEditTarget().MapToSpecPath( absolute );
            // A relative target stays relative after mapping. If the edit target maps /World to
            // /Asset, "../Mat" on /World/Ball goes through /World/Mat to /Asset/Mat, and relative
            // to /Asset/Ball that is "../Mat" again. On a bare layer no mapping is done and the
            // path is stored as given.
            if( !path.IsAbsolutePath() && !inLayer.IsEmpty() )
            {
                inLayer = inLayer.MakeRelativePath( target.specPath() );
            }
        }
        if( inLayer.IsEmpty() )
        {
            TF_CODING_ERROR( "Cannot set target <%s> on relationship <%s>: %s", path.GetText(),
                             propertyText( target.path(), relationship->GetNameToken() ).c_str(), whyNot );
            return false;
        }
        mapped.push_back( inLayer );
    }
    // An explicit list replaces the targets of weaker layers instead of adding to them, so passing
    // no targets authors a relationship that points at nothing.
    relationship->GetTargetPathList().ClearEditsAndMakeExplicit();
    relationship->GetTargetPathList().GetExplicitItems() = mapped;
    return true;
}

//////////////////////////////////////////////////////////////////////////
// Primvars
//////////////////////////////////////////////////////////////////////////

SdfAttributeSpecHandle createPrimvar( const PrimTarget &target, const TfToken &name, const SdfValueTypeName &typeName,
                                      const TfToken &interpolation, int elementSize )
{
    // Callers may give the name with or without the namespace: "st" and "primvars:st" make the
    // same attribute.
    const TfToken attributeName = TfStringStartsWith( name.GetString(), g_primvarsPrefix )
                                      ? name
                                      : TfToken( g_primvarsPrefix + name.GetString() );
    // Such a name would collide with the attribute that setIndices writes for another primvar.
    if( TfStringEndsWith( attributeName.GetString(), g_indicesSuffix ) )
    {
        TF_CODING_ERROR( "%s is not a valid name for a Primvar, because it contains the reserved name \"indices\"",
                         name.GetText() );
        return SdfAttributeSpecHandle();
    }
    const SdfAttributeSpecHandle spec = createAttribute( target, attributeName, typeName );
    if( spec )
    {
        // An empty interpolation, or an element size of zero or less, means that the metadata is
        // left unauthored. A failure to set either raises its error, but the primvar is still
        // returned.
        if( !interpolation.IsEmpty() )
        {
            setInterpolation( target, spec, interpolation );
        }
        if( elementSize > 0 )
        {
            setElementSize( spec, elementSize );
        }
    }
    return spec;
}

bool setInterpolation( const PrimTarget &target, const SdfAttributeSpecHandle &attribute, const TfToken &interpolation )
{
    if( !attribute )
    {
        return false;
    }
    // The target serves just the message here; the write goes to the layer that the attribute spec
    // belongs to.
    if( !UsdGeomPrimvar::IsValidInterpolation( interpolation ) )
    {
        TF_CODING_ERROR( "Attempt to set invalid primvar interpolation \"%s\" for attribute %s",
                         interpolation.GetText(), propertyText( target.path(), attribute->GetNameToken() ).c_str() );
        return false;
    }
    return setMetadata( attribute, UsdGeomTokens->interpolation, VtValue( interpolation ) );
}

bool setElementSize( const SdfAttributeSpecHandle &attribute, int elementSize )
{
    if( !attribute )
    {
        return false;
    }
    // Here a size below 1 is an error, whereas createPrimvar takes it to mean that no size is
    // wanted and does not call this.
    if( elementSize < 1 )
    {
        TF_CODING_ERROR( "Attempt to set elementSize to %d for attribute %s (must be a positive, non-zero value)",
                         elementSize, attribute->GetPath().GetText() );
        return false;
    }
    return setMetadata( attribute, UsdGeomTokens->elementSize, VtValue( elementSize ) );
}

bool setIndices( const PrimTarget &target, const SdfAttributeSpecHandle &primvar, const VtIntArray &indices,
                 UsdTimeCode time )
{
    if( !primvar )
    {
        return false;
    }
    // As in setValue, the stage's resolved type is used when there is a composed prim, since a
    // stronger layer may declare another type than this spec.
    const SdfValueTypeName typeName =
        target.composedPrim() ? attributeTypeName( target, primvar->GetNameToken() ) : primvar->GetTypeName();
    // Indices select elements of the primvar's value, so a single value has nothing to index.
    // Whether they lie within the array is not looked at; that is up to the caller.
    if( !typeName.IsArray() )
    {
        TF_CODING_ERROR( "Setting indices on non-array valued primvar of type '%s'.", typeName.GetAsToken().GetText() );
        return false;
    }
    return setAttribute( target, TfToken( primvar->GetName() + g_indicesSuffix ), SdfValueTypeNames->IntArray,
                         VtValue( indices ), time );
}

} // namespace AuthoringAlgo
} // namespace TamrelUSD
