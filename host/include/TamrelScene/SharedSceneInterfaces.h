#ifndef TAMRELSCENE_SHAREDSCENEINTERFACES_H
#define TAMRELSCENE_SHAREDSCENEINTERFACES_H

#include "TamrelScene/SceneInterface.h"

#include <string>

namespace TamrelScene
{

/// One read-only scene per file name, shared by everything in the process
/// that reads the file, so that a file is opened (and its index loaded) once.
/// A scene is shared only while the file is the one it was opened from: once
/// the file is rewritten (its identity, size or modification time differ),
/// the next request opens it again. Safe to use from several threads at once.
namespace SharedSceneInterfaces
{

/// The root of `fileName` opened for reading through `SceneInterface::create`,
/// opened on the first request, and again on the first request after the
/// file changed (holders of the old scene keep it). When several threads ask for a file that is
/// not open yet, one opens it and the others wait for it. A failure to open
/// is thrown to every caller that asked and is not remembered: the next
/// request tries again.
///
/// Opening a file may need others (the files a linked scene cache's root
/// links to). A request that would wait for a file being opened by this
/// thread, or by threads that in turn wait for this one (two files whose
/// roots link to each other, opened on two threads at once), would never
/// end: it throws `Tamrel::IOException` instead, naming the files.
ConstSceneInterfacePtr get( const std::string &fileName );

/// Forgets the scene of `fileName`, so that the next `get` opens the file
/// again (after it was rewritten, for example). Holders of the old scene keep
/// it.
void erase( const std::string &fileName );

/// Forgets every scene.
void clear();

/// The number of scenes held.
std::size_t numScenes();

} // namespace SharedSceneInterfaces

} // namespace TamrelScene

#endif // TAMRELSCENE_SHAREDSCENEINTERFACES_H
