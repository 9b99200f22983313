#ifndef TAMRELUSD_SCENECACHEREADER_H
#define TAMRELUSD_SCENECACHEREADER_H

// Loading a scene cache into the specs of a USD layer. Not installed: the
// layer's own detail.

#include "SceneCacheDataStore.h"

#include <string>

namespace TamrelUSD
{

namespace SceneCacheReader
{

/// Opens the scene cache at `filePath` through the host (its shared scene
/// and its hierarchical store) and fills `store` with every spec the layer
/// shows, walking the whole hierarchy once. Host exceptions (a file the
/// host cannot read, a damaged store) propagate.
void read( const std::string &filePath, SceneCacheDataStore &store );

} // namespace SceneCacheReader

} // namespace TamrelUSD

#endif // TAMRELUSD_SCENECACHEREADER_H
