#ifndef TAMRELUSDTOOL_SCENEWALK_H
#define TAMRELUSDTOOL_SCENEWALK_H

#include "TamrelScene/SceneInterface.h"

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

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

/// An error met while walking, with the path (below the start) of the
/// location being visited or opened.
class LocationError : public std::runtime_error
{
  public:
    LocationError( const Path &path, const std::string &what ) : std::runtime_error( what ), m_path( path ) {}
    const Path &path() const { return m_path; }

  private:
    Path m_path;
};

/// Visits `start` and its descendants depth first, children in the scene's
/// order. Only the locations from `start` down to the one visited are held
/// at any time, so that any number of locations can be walked; the walk
/// does not recurse, so that any depth can be walked too. Errors of the
/// scene and of the callbacks are thrown as `LocationError`.
void walk( const TamrelScene::SceneInterface &start, const EnterFn &enter, const LeaveFn &leave = LeaveFn() );

} // namespace SceneWalk
} // namespace TamrelUSDTool

#endif // TAMRELUSDTOOL_SCENEWALK_H
