#ifndef TAMRELUSD_SCENECACHEWRITER_H
#define TAMRELUSD_SCENECACHEWRITER_H

// Writing a USD layer to a scene cache. Not installed: the layer's own
// detail.

#include <pxr/usd/sdf/layer.h>

#include <string>

namespace TamrelUSD
{

namespace SceneCacheWriter
{

/// Writes the composed contents of `layer` as a scene cache at `filePath`,
/// the host's scene registry picking the writer by the extension. The file
/// is written beside its destination and renamed over it once complete, so
/// a failed write leaves an existing file as it was. False, with nothing
/// written, when the layer cannot be opened as a stage or the finished file
/// cannot be put in place; host exceptions raised while copying propagate.
bool write( const PXR_NS::SdfLayer &layer, const std::string &filePath );

} // namespace SceneCacheWriter

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEWRITER_H
