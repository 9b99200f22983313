#ifndef TAMRELUSD_PXR_H
#define TAMRELUSD_PXR_H

// The one place that knows how OpenUSD lays out its headers. A stock
// install puts them under pxr/base/<lib>/ and pxr/usd/<lib>/; the modular
// packages put each library under pxr/<lib>/. Everything else includes
// this file instead of USD headers directly.

#include "TamrelUSD/Config.h"

#if TAMRELUSD_PXR_MODULAR
#include <pxr/gf/half.h>
#include <pxr/gf/matrix3d.h>
#include <pxr/gf/matrix3f.h>
#include <pxr/gf/matrix4d.h>
#include <pxr/gf/matrix4f.h>
#include <pxr/gf/quatd.h>
#include <pxr/gf/quatf.h>
#include <pxr/gf/quath.h>
#include <pxr/gf/vec2d.h>
#include <pxr/gf/vec2f.h>
#include <pxr/gf/vec2i.h>
#include <pxr/gf/vec3d.h>
#include <pxr/gf/vec3f.h>
#include <pxr/gf/vec3i.h>
#include <pxr/gf/vec4f.h>
#include <pxr/plug/registry.h>
#include <pxr/sdf/abstractData.h>
#include <pxr/sdf/attributeSpec.h>
#include <pxr/sdf/fileFormat.h>
#include <pxr/sdf/layer.h>
#include <pxr/sdf/path.h>
#include <pxr/sdf/primSpec.h>
#include <pxr/sdf/schema.h>
#include <pxr/sdf/types.h>
#include <pxr/sdf/valueTypeName.h>
#include <pxr/tf/diagnostic.h>
#include <pxr/tf/errorMark.h>
#include <pxr/tf/pxr.h>
#include <pxr/tf/token.h>
#include <pxr/tf/type.h>
#include <pxr/vt/array.h>
#include <pxr/vt/value.h>
#include <pxr/work/utils.h>
// The modular packages give each library its own scope macros; USD code
// and ours use the stock names, all of which name the same namespace.
#ifndef PXR_NAMESPACE_OPEN_SCOPE
#define PXR_NAMESPACE_OPEN_SCOPE SDF_NAMESPACE_OPEN_SCOPE
#define PXR_NAMESPACE_CLOSE_SCOPE SDF_NAMESPACE_CLOSE_SCOPE
#endif
#ifndef PXR_NAMESPACE_USING_DIRECTIVE
#define PXR_NAMESPACE_USING_DIRECTIVE using namespace PXR_NS;
#endif
#else
#include <pxr/base/gf/half.h>
#include <pxr/base/gf/matrix3d.h>
#include <pxr/base/gf/matrix3f.h>
#include <pxr/base/gf/matrix4d.h>
#include <pxr/base/gf/matrix4f.h>
#include <pxr/base/gf/quatd.h>
#include <pxr/base/gf/quatf.h>
#include <pxr/base/gf/quath.h>
#include <pxr/base/gf/vec2d.h>
#include <pxr/base/gf/vec2f.h>
#include <pxr/base/gf/vec2i.h>
#include <pxr/base/gf/vec3d.h>
#include <pxr/base/gf/vec3f.h>
#include <pxr/base/gf/vec3i.h>
#include <pxr/base/gf/vec4f.h>
#include <pxr/base/plug/registry.h>
#include <pxr/base/tf/diagnostic.h>
#include <pxr/base/tf/errorMark.h>
#include <pxr/base/tf/token.h>
#include <pxr/base/tf/type.h>
#include <pxr/base/vt/array.h>
#include <pxr/base/vt/value.h>
#include <pxr/base/work/utils.h>
#include <pxr/pxr.h>
#include <pxr/usd/sdf/abstractData.h>
#include <pxr/usd/sdf/attributeSpec.h>
#include <pxr/usd/sdf/fileFormat.h>
#include <pxr/usd/sdf/layer.h>
#include <pxr/usd/sdf/path.h>
#include <pxr/usd/sdf/primSpec.h>
#include <pxr/usd/sdf/schema.h>
#include <pxr/usd/sdf/types.h>
#include <pxr/usd/sdf/valueTypeName.h>
#endif

#if TAMRELUSD_HAVE_USD
#if TAMRELUSD_PXR_MODULAR
#include <pxr/usd/attribute.h>
#include <pxr/usd/prim.h>
#include <pxr/usd/stage.h>
#include <pxr/usd/timeCode.h>
#include <pxr/usdGeom/primvar.h>
#include <pxr/usdGeom/tokens.h>
#else
#include <pxr/usd/usd/attribute.h>
#include <pxr/usd/usd/prim.h>
#include <pxr/usd/usd/stage.h>
#include <pxr/usd/usd/timeCode.h>
#include <pxr/usd/usdGeom/primvar.h>
#include <pxr/usd/usdGeom/tokens.h>
#endif
#endif

#if TAMRELUSD_HAVE_USDSKEL
#if TAMRELUSD_PXR_MODULAR
#include <pxr/usdSkel/cache.h>
#else
#include <pxr/usd/usdSkel/cache.h>
#endif
#endif

#endif // TAMRELUSD_PXR_H
