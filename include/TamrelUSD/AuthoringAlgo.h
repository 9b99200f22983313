#ifndef TAMRELUSD_AUTHORINGALGO_H
#define TAMRELUSD_AUTHORINGALGO_H

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/types.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/layerOffset.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/relationshipSpec.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/sdf/valueTypeName.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>

namespace TamrelUSD
{

/// Scene description authored through Sdf (prim, attribute and relationship
/// specs, defaults and time samples) the way USD's own `UsdStage`,
/// `UsdPrim` and `UsdAttribute` author it, without a composed stage that
/// recomposes after every prim. A stage recomposes a parent's children each
/// time one is added, so authoring prim by prim through it grows with the
/// square of the number of siblings; Sdf, with the edits of one object in
/// one `SdfChangeBlock`, stays linear.
///
/// Every operation works on a `PrimTarget`: a prim of a layer that stands
/// on its own (a file being written), or a prim of a caller's stage,
/// authored in the layer of the stage's edit target. For a stage, what USD
/// consults before authoring (is the prim already defined, with this type?
/// does a weaker layer or the prim's schema declare the attribute? what is
/// its type?) is asked of the composed stage as it stood before the edits,
/// so the specs written are those USD's own calls would write.
///
/// What USD refuses is refused here with USD's own diagnostics (the same
/// texts, through `TF_CODING_ERROR` and `TF_RUNTIME_ERROR`), and nothing is
/// authored: paths that cannot name a prim, instance proxies, values whose
/// type is not the attribute's (USD converts none, not even float to double,
/// unlike `SdfLayer::SetTimeSample`), invalid type names and property names,
/// metadata a spec cannot hold. The operations do not open change blocks:
/// callers wrap the edits of one object in one.
namespace AuthoringAlgo
{

/// Where one prim is authored, and how USD's checks are answered for it.
class PrimTarget
{
  public:
    /// The prim at `path` of `layer`, which holds the whole scene: its own
    /// specs answer every check.
    PrimTarget( const PXR_NS::SdfLayerHandle &layer, const PXR_NS::SdfPath &path );
    /// The prim at `path` of `stage`, authored in the layer of the stage's
    /// edit target at the path it maps `path` to, with time codes mapped
    /// through its layer offset. A null or expired stage gives a target on
    /// which every operation fails with USD's "Invalid stage" error.
    PrimTarget( const PXR_NS::UsdStagePtr &stage, const PXR_NS::SdfPath &path );

    /// The layer authored in; null for a target without a stage.
    const PXR_NS::SdfLayerHandle &layer() const { return m_layer; }
    /// The prim's path in the scene, as the caller gave it: the path that
    /// messages name.
    const PXR_NS::SdfPath &path() const { return m_path; }
    /// The path of the prim's spec in `layer()`.
    const PXR_NS::SdfPath &specPath() const { return m_specPath; }
    /// The stage's prim at `path()` as composed when the target was made;
    /// invalid for a layer on its own and for a prim the stage did not have.
    const PXR_NS::UsdPrim &composedPrim() const { return m_composedPrim; }
    /// The stage the target authors on; null for a layer on its own (and
    /// for a stage that has expired).
    const PXR_NS::UsdStagePtr &stage() const { return m_stage; }
    /// Whether the target was made for a stage, expired or not.
    bool forStage() const { return m_forStage; }
    /// The scene's time codes per second: the stage's, or the layer's.
    double timeCodesPerSecond() const;
    /// The layer's time for a time code of the scene, as `UsdAttribute::Set`
    /// maps it through the edit target's layer offset.
    double layerTime( double timeCode ) const { return m_sceneToLayer * timeCode; }
    /// The same target for the prim at `path` (absolute) of the same stage
    /// or layer.
    PrimTarget at( const PXR_NS::SdfPath &path ) const;

  private:
    PXR_NS::SdfLayerHandle m_layer;
    PXR_NS::SdfPath m_path;
    PXR_NS::SdfPath m_specPath;
    PXR_NS::UsdStagePtr m_stage;
    PXR_NS::UsdPrim m_composedPrim;
    PXR_NS::SdfLayerOffset m_sceneToLayer;
    // Whether the target was made for a stage, which names what is missing
    // when there is no layer.
    bool m_forStage = false;
};

/// Defines the prim as `UsdStage::DefinePrim( path, typeName )` does: every
/// ancestor the stage does not have defined gets a spec with the specifier
/// "def" (untyped), and so does the prim, with `typeName` when it is not
/// empty, unless it is already defined with that type. False, with USD's
/// error, when the path is not an absolute prim path, holds a variant
/// selection or lies in an instance proxy or instancing prototype.
bool definePrim( const PrimTarget &target, const PXR_NS::TfToken &typeName );

/// The prim's spec, made (an "over", with "over" ancestors, as
/// `SdfCreatePrimInLayer` makes them) when there is none, as USD makes one
/// before authoring a property or metadata on a prim. Null, with USD's
/// error, for the pseudo-root and paths that cannot hold a prim spec.
PXR_NS::SdfPrimSpecHandle primSpec( const PrimTarget &target );

/// The attribute `name` of the prim, as `UsdPrim::CreateAttribute` gets or
/// makes its spec: the spec the layer has (whatever its type); else one
/// declared as the prim's schemas (its type and applied API schemas)
/// declare the attribute; else as the strongest spec of a weaker layer of a
/// stage declares it; else one of `typeName`, `variability` and `custom`.
/// Null, with USD's error, when the layer holds a relationship of that
/// name, the type name is invalid, the name is not a property name or the
/// prim is the pseudo-root.
PXR_NS::SdfAttributeSpecHandle createAttribute( const PrimTarget &target, const PXR_NS::TfToken &name,
                                                const PXR_NS::SdfValueTypeName &typeName,
                                                PXR_NS::SdfVariability variability = PXR_NS::SdfVariabilityVarying,
                                                bool custom = false );

/// The type name of the attribute `name` as USD resolves it (the strongest
/// opinion; on a layer of its own, the layer's spec), or, when nothing
/// declares it yet, as the prim's schemas declare it. Invalid when neither
/// does.
PXR_NS::SdfValueTypeName attributeTypeName( const PrimTarget &target, const PXR_NS::TfToken &name );

/// Sets `value` on `attribute` (a spec of the target's layer) as
/// `UsdAttribute::Set` does: the default value for the default time code,
/// else a time sample at the layer's time for `time`. Refused, with USD's
/// error and nothing authored, unless the value is of exactly the C++ type
/// of the attribute's type name as USD resolves it (`attributeTypeName`) or
/// a value block; an empty value is refused too. A time sample equal to the
/// sample before it shares that sample's storage (an array held at every
/// frame is stored once).
bool setValue( const PrimTarget &target, const PXR_NS::SdfAttributeSpecHandle &attribute, const PXR_NS::VtValue &value,
               PXR_NS::UsdTimeCode time );

/// `createAttribute` then `setValue`; false when either refused.
bool setAttribute( const PrimTarget &target, const PXR_NS::TfToken &name, const PXR_NS::SdfValueTypeName &typeName,
                   const PXR_NS::VtValue &value, PXR_NS::UsdTimeCode time,
                   PXR_NS::SdfVariability variability = PXR_NS::SdfVariabilityVarying, bool custom = false );

/// As `setAttribute`, with `value` first converted to the C++ type of the
/// attribute's type name as USD resolves it, by USD's own casts (double or
/// half precision vectors to single precision, for one): schema attributes
/// of single-precision vectors refuse a value of any other type. A value no
/// cast converts is set as it is, and refused with USD's error.
bool setAttributeCast( const PrimTarget &target, const PXR_NS::TfToken &name, const PXR_NS::SdfValueTypeName &typeName,
                       PXR_NS::VtValue value, PXR_NS::UsdTimeCode time );

/// Authors the metadata field `key` of `spec` as `UsdObject::SetMetadata`
/// does: refused, with USD's error, when the field is not registered or not
/// valid for that kind of spec.
bool setMetadata( const PXR_NS::SdfSpecHandle &spec, const PXR_NS::TfToken &key, const PXR_NS::VtValue &value );

/// Adds the API schema `schemaName` ("CollectionAPI:name" for an instance
/// of a multiple-apply schema) to the prim's "apiSchemas" list op as
/// `UsdPrim::AddAppliedSchema` does: at the end of its explicit items when
/// the list op is explicit, else at the end of its prepended items, unless
/// it is already prepended or appended.
bool addAppliedSchema( const PrimTarget &target, const PXR_NS::TfToken &schemaName );

/// The API schemas applied to the prim: the stage's composed list, or the
/// layer's "apiSchemas" list op applied.
PXR_NS::TfTokenVector appliedSchemas( const PrimTarget &target );

/// The relationship `name` of the prim, as `UsdPrim::CreateRelationship`
/// gets or makes its spec (uniform; `custom` only when nothing declares
/// it).
PXR_NS::SdfRelationshipSpecHandle createRelationship( const PrimTarget &target, const PXR_NS::TfToken &name,
                                                      bool custom = false );

/// Replaces the relationship's targets, as `UsdRelationship::SetTargets`
/// does: an explicit list, each path mapped into the layer.
bool setTargets( const PrimTarget &target, const PXR_NS::SdfRelationshipSpecHandle &relationship,
                 const PXR_NS::SdfPathVector &targets );

/// \name Primvars
/// As `UsdGeomPrimvarsAPI` and `UsdGeomPrimvar` author them.
//@{
/// The primvar `name` (with or without its "primvars:" namespace): the
/// attribute, as `createAttribute` makes it, with `interpolation` and
/// `elementSize` when they are given (not empty, above 0). Null, with USD's
/// error, for names ending in ":indices", which name the indices of
/// another primvar.
PXR_NS::SdfAttributeSpecHandle createPrimvar( const PrimTarget &target, const PXR_NS::TfToken &name,
                                              const PXR_NS::SdfValueTypeName &typeName,
                                              const PXR_NS::TfToken &interpolation = PXR_NS::TfToken(),
                                              int elementSize = -1 );
/// Sets the interpolation of a primvar (or of normals or widths); refused,
/// with USD's error, for a token that is not one of USD's interpolations.
bool setInterpolation( const PrimTarget &target, const PXR_NS::SdfAttributeSpecHandle &attribute,
                       const PXR_NS::TfToken &interpolation );
/// Sets the primvar's element size; refused, with USD's error, below 1.
bool setElementSize( const PXR_NS::SdfAttributeSpecHandle &attribute, int elementSize );
/// Sets the primvar's indices at `time` (its ":indices" attribute, int[]);
/// refused, with USD's error, for a primvar whose type is not an array.
bool setIndices( const PrimTarget &target, const PXR_NS::SdfAttributeSpecHandle &primvar,
                 const PXR_NS::VtIntArray &indices, PXR_NS::UsdTimeCode time );
//@}

} // namespace AuthoringAlgo
} // namespace TamrelUSD

#endif // TAMRELUSD_AUTHORINGALGO_H
