#ifndef TAMRELUSD_SCENECACHEWRITER_H
#define TAMRELUSD_SCENECACHEWRITER_H

// Writing a USD layer to a scene cache. Not installed: the layer's own
// detail.

#include "TamrelUSD/SceneCacheData.h"

#include <pxr/usd/sdf/layer.h>

#include <string>

namespace TamrelUSD
{

namespace SceneCacheWriter
{

/// Writes the composed contents of `layer` as a scene cache at `filePath`,
/// the host's scene registry picking the writer by the extension, at the
/// times `TimeCodeAlgo::timeCodesToWrite` gives for the stage. The file is
/// written beside its destination and renamed over it once complete, so a
/// failed write leaves an existing file as it was. False, with an error
/// posted and nothing written, when the layer cannot be opened as a stage,
/// when an error is posted while it is read, when the finished file cannot
/// be put in place, or when `readFrom` (the layer's data, when read from a
/// scene cache) is the file at `filePath` and does not present all of it.
/// Host exceptions raised while copying propagate.
bool write( const PXR_NS::SdfLayer &layer, const std::string &filePath,
            const PXR_NS::SceneCacheData *readFrom = nullptr );

} // namespace SceneCacheWriter

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEWRITER_H
