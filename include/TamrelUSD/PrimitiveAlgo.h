#ifndef TAMRELUSD_PRIMITIVEALGO_H
#define TAMRELUSD_PRIMITIVEALGO_H

#include "TamrelUSD/AuthoringAlgo.h"

#include "Tamrel/Canceller.h"

#include "TamrelScene/Primitive.h"
#include "TamrelScene/PrimitiveVariable.h"

#include <pxr/base/tf/token.h>
#include <pxr/base/vt/value.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/gprim.h>
#include <pxr/usd/usdGeom/pointBased.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/primvarsAPI.h>

#include <string>
#include <utility>
#include <vector>

namespace TamrelUSD
{

/// Host primitive variables to and from USD primvars and the schema
/// attributes USD defines for a few well-known names.
///
/// Writing maps "P", "N", "velocity" and "acceleration" of point-based prims
/// to the points, normals, velocities and accelerations attributes, "Cs" of
/// any geometric prim to its display colour, "uv" holding 2-float vectors to
/// the primvar "st", a name in USD's primvars namespace ("primvars:uv") to
/// the primvar of that full name, and every other name to a primvar of that
/// name. Reading does the reverse, with the constant primvars the prim
/// inherits from its ancestors, skips skinning primvars ("primvars:skel:...")
/// and, for prims bound to a skeleton under a skeleton root, serves
/// blend-shaped and skinned points and normals through USD's UsdSkel.
///
/// Names that meet: a primvar named as the host names one of the schema's
/// members ("uv", "Cs", "N", "P", "velocity", "acceleration", "width",
/// "id", and on meshes the mesh attributes the mesh reader carries as
/// variables: "holeIndices", "interpolateBoundary",
/// "faceVaryingLinearInterpolation", "triangleSubdivisionRule",
/// "doubleSided") on a prim whose member has a value (its "st",
/// "displayColor", normals, points, velocities, accelerations, widths, ids,
/// those attributes) is read under
/// its full name (`hostNameOfPrimvar`, "primvars:uv"), which writing turns
/// back into that primvar (`primvarOfHostName`): both come back under their
/// own names. Alone, such a primvar takes the host name ("primvars:uv" is
/// the host's "uv", written back as "st").
///
/// Indices must lie within the variable's data: a variable whose indices
/// reach outside it is refused with a warning, and nothing of it is written
/// or read.
///
/// Writing authors through Sdf (`AuthoringAlgo`): the overloads taking USD
/// schema objects author their prim's stage, in its edit target, in one
/// change block each, with the specs USD's own schema calls would author;
/// the overload taking a `PrimTarget` serves the Sdf object writers, on a
/// stage or on a layer of its own, inside their change block.
namespace PrimitiveAlgo
{

/// Which of the name rules apply to a prim written through a `PrimTarget`:
/// those of the primvars API ("uv"), of geometric prims ("uv" and "Cs") or
/// of point-based prims (all of them).
enum class Rules
{
    Primvars,
    GeometricPrim,
    PointBased
};

/// The host name of the primvar `primvarName` (its name without the
/// "primvars:" namespace) on a prim where the schema member of the same host
/// name takes that name ("uv" of "st", "Cs" of "displayColor", "N" of the
/// normals, "P" of the points, ...): the primvar's full name, "primvars:uv".
std::string hostNameOfPrimvar( const PXR_NS::TfToken &primvarName );

/// The primvar a host variable of that name is written as whatever its
/// name would mean to the rules below: for a name in USD's primvars
/// namespace ("primvars:uv"), the primvar's name without it ("uv"); empty
/// for any other name, and for one whose rest is no valid USD name.
PXR_NS::TfToken primvarOfHostName( const std::string &hostName );

/// The USD interpolation token for a host interpolation; empty for
/// `Invalid` and any value outside the enumeration.
PXR_NS::TfToken toUSD( TamrelScene::PrimitiveVariable::Interpolation interpolation );

/// The host interpolation for a USD interpolation token; `Invalid` for the
/// empty token and any token USD does not define.
TamrelScene::PrimitiveVariable::Interpolation fromUSD( PXR_NS::TfToken token );

/// Authors `variable` on an existing primvar at `time`: its interpolation
/// (with a warning when it is invalid), its value (a one-element array when
/// the primvar is declared with an array type and the data is scalar) and
/// its indices, at the same time as the value. A variable without data, or
/// with indices outside its data, is refused with a warning before anything
/// is authored.
void writePrimitiveVariable( const TamrelScene::PrimitiveVariable &variable, PXR_NS::UsdGeomPrimvar &primvar,
                             PXR_NS::UsdTimeCode time );

/// Creates the primvar `name` (or "st" for a "uv" variable of 2-float
/// vectors) with the type name of the variable's data and authors it.
void writePrimitiveVariable( const std::string &name, const TamrelScene::PrimitiveVariable &variable,
                             const PXR_NS::UsdGeomPrimvarsAPI &primvarsAPI, PXR_NS::UsdTimeCode time );

/// As above, with "Cs" authored as the prim's display colour: colours with
/// alpha give their alpha to the display opacity (same interpolation and
/// indices), colours and vectors of double or half precision are narrowed to
/// float, and other data is refused with a warning.
void writePrimitiveVariable( const std::string &name, const TamrelScene::PrimitiveVariable &variable,
                             const PXR_NS::UsdGeomGprim &gprim, PXR_NS::UsdTimeCode time );

/// As above, with "P", "N", "velocity" and "acceleration" authored as the
/// schema's points, normals, velocities and accelerations attributes, their
/// indices expanded into the values; "N" sets the normals interpolation
/// (with a warning, and none set, when it is invalid).
void writePrimitiveVariable( const std::string &name, const TamrelScene::PrimitiveVariable &variable,
                             PXR_NS::UsdGeomPointBased &pointBased, PXR_NS::UsdTimeCode time );

/// The names the variables of a primitive are written under by the object
/// writers: a name USD takes is its own; any other ("a b") is made valid as
/// a location's name is ("a_b"), clear of the other variables' primvars
/// ("a_b_1" beside an "a_b"), so that the variable is written rather than
/// refused. A warning names each one the target's prim does not hold yet.
class VariableNames
{
  public:
    /// The names of `variables`, to be written on the prim of `target`.
    VariableNames( const TamrelScene::PrimitiveVariableMap &variables, const AuthoringAlgo::PrimTarget &target );

    /// The name the variable `name` is written under.
    const std::string &operator()( const std::string &name ) const;

  private:
    // The renamed variables only: most primitives have none.
    std::vector<std::pair<std::string, std::string>> m_renamed;
};

/// As the overloads above, on the target's prim, with the name rules of
/// `rules`. Opens no change block: the caller's holds the edits. A name
/// USD cannot hold is taken as `VariableNames` would rename it.
void writePrimitiveVariable( const std::string &name, const TamrelScene::PrimitiveVariable &variable,
                             const AuthoringAlgo::PrimTarget &target, Rules rules, PXR_NS::UsdTimeCode time );

/// The USD value of the variable's data with its indices applied (one
/// element per index); without indices, `DataAlgo::toUSD( data,
/// arrayRequired )`. Empty for indexed scalar data, data without a USD form,
/// and indices that reach outside the data (with a warning).
PXR_NS::VtValue toUSDExpanded( const TamrelScene::PrimitiveVariable &variable, bool arrayRequired = false );

/// Stores every primvar of the prim readable at `time`, and every constant
/// primvar it inherits from its ancestors (as
/// `UsdGeomPrimvarsAPI::FindPrimvarsWithInheritance` finds them; the prim's
/// own win), as a variable of `primitive` (not null), inserting or replacing
/// by name: "displayColor" as "Cs" (a single colour when constant), "st" of
/// 2-float vectors as "uv" with the UV interpretation, indices read at
/// `time`. Constant indexed primvars are flattened as USD flattens them.
/// Primvars with an invalid interpolation, without a host form, with
/// indices outside their values, or non-constant with several values per
/// element (`elementSize` above 1) are skipped with a warning. Checks the
/// canceller (which may be null) before each primvar, throwing
/// `Tamrel::Cancelled`.
void readPrimitiveVariables( const PXR_NS::UsdGeomPrimvarsAPI &primvarsAPI, PXR_NS::UsdTimeCode time,
                             TamrelScene::Primitive *primitive, const Tamrel::Canceller *canceller = nullptr );

/// As above, with the primvar "normals" as "N" and, on curves and points,
/// "widths" as "width" (USD gives these primvars precedence over the
/// attributes), then "P", "N" (unless the primvar gave it), "velocity" and
/// "acceleration" from the schema's attributes. When the prim is bound to a
/// skeleton under a skeleton root, "P" and "N" are deformed by its blend
/// shapes and skinned by its joints with UsdSkel, and given in the prim's
/// own space as `UsdSkelBakeSkinning` gives them: the skeleton-space result
/// placed by the skeleton's local-to-world transform and brought back by the
/// inverse of the prim's (normals by the inverse transpose). Blend shapes
/// without joints leave them in the prim's own space; normals UsdSkel does
/// not deform (uniform, constant, or face-varying on other prims than
/// meshes) are kept as authored. Skinned normals that cannot be computed are
/// left out; when the points cannot be, the authored attributes are read.
void readPrimitiveVariables( const PXR_NS::UsdGeomPointBased &pointBased, PXR_NS::UsdTimeCode time,
                             TamrelScene::Primitive *primitive, const Tamrel::Canceller *canceller = nullptr );

/// Removes, with a warning naming the prim and the variable, every
/// variable of `primitive` (not null) whose values, or indices, do not fit
/// its interpolation as the host's validity check counts them
/// (`Primitive::variableSize`), so that no reader of the host primitive
/// reads past them: a primvar whose indices are blocked at a time, values
/// of another number than the mesh's face corners. Vertex and varying
/// values of a mesh are one per point, which may outnumber the vertices its
/// faces use. Constant variables are one value, whatever they hold. The
/// object readers call it once their primitive is complete.
void removeVariablesOfTheWrongSize( const PXR_NS::UsdPrim &prim, TamrelScene::Primitive *primitive );

/// True when a primvar of the prim (skinning primvars included), or a
/// constant primvar it inherits, may vary over time.
bool primitiveVariablesMightBeTimeVarying( const PXR_NS::UsdGeomPrimvarsAPI &primvarsAPI );

/// True when the points, normals, velocities, accelerations, a primvar, or
/// the bound skeleton's joint animation or blend-shape weights may vary
/// over time (whether or not the prim is under a skeleton root).
bool primitiveVariablesMightBeTimeVarying( const PXR_NS::UsdGeomPointBased &pointBased );

} // namespace PrimitiveAlgo
} // namespace TamrelUSD

#endif // TAMRELUSD_PRIMITIVEALGO_H
