#ifndef TAMRELUSD_SCENECACHEDATAALGO_H
#define TAMRELUSD_SCENECACHEDATAALGO_H

#include <pxr/base/tf/token.h>

#include "Tamrel/InternedString.h"

#include <string>
#include <vector>

namespace TamrelUSD
{

/// How scene-cache names and paths appear on the USD side.
///
/// Scene-cache location names may contain "-", "(" and ")", which USD prim
/// names may not, so those become runs of five, four and three underscores.
/// And the root of a scene cache carries data that USD's pseudo-root cannot
/// hold, so every other location is placed under an internal root prim
/// named "__TAMRELUSD_ROOT".
///
/// The substitution is only reversible for names without runs of three or
/// more underscores and without those characters next to each other or to
/// an underscore; files written by earlier versions depend on exactly this
/// mapping, so it is kept as it is.
namespace SceneCacheDataAlgo
{

Tamrel::InternedString internalRootName();
PXR_NS::TfToken internalRootNameToken();

/// "-" to five underscores, then "(" to four, then ")" to three.
std::string toInternalName( const Tamrel::InternedString &name );
/// Five underscores to "-", then four to "(", then three to ")", each
/// leftmost first.
std::string fromInternalName( const Tamrel::InternedString &name );

/// The empty (root) path stays empty; any other path gets the internal root
/// name in front and every element converted with `toInternalName`.
std::vector<Tamrel::InternedString> toInternalPath( const std::vector<Tamrel::InternedString> &path );
/// Drops a leading internal root name and converts every other element
/// with `fromInternalName`.
std::vector<Tamrel::InternedString> fromInternalPath( const std::vector<Tamrel::InternedString> &path );

} // namespace SceneCacheDataAlgo
} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEDATAALGO_H
