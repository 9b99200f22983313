#ifndef TAMRELUSDTOOL_SCENEWALK_H
#define TAMRELUSDTOOL_SCENEWALK_H

#include "TamrelScene/SceneInterface.h"

#include <cstddef>
#include <functional>

namespace TamrelUSDTool
{
namespace SceneWalk
{

using Path = TamrelScene::SceneInterface::Path;

/// What a visit decides about the location's children.
enum class Descend
{
    Yes,
    No,
};

/// Called for each location: the location, its path below the start and its
/// depth (0 for the start).
using EnterFn =
    std::function<Descend( const TamrelScene::SceneInterface &location, const Path &path, std::size_t depth )>;
/// Called after the location's descendants were visited (or skipped).
using LeaveFn = std::function<void( const TamrelScene::SceneInterface &location, const Path &path, std::size_t depth )>;

/// Visits `start` and its descendants depth first, children in the scene's
/// order. Only the locations from `start` down to the one visited are held
/// at any time, so that any number of locations can be walked; the walk
/// does not recurse, so that any depth can be walked too.
void walk( const TamrelScene::SceneInterface &start, const EnterFn &enter, const LeaveFn &leave = LeaveFn() );

/// The path as text: "/" for the root, "/a/b" below it.
std::string pathString( const Path &path );

} // namespace SceneWalk
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_SCENEWALK_H
