#ifndef TAMRELUSD_TESTS_TOOL_SCENECOMPARE_H
#define TAMRELUSD_TESTS_TOOL_SCENECOMPARE_H

#include "TamrelScene/SceneInterface.h"

#include <functional>
#include <string>
#include <vector>

namespace ToolTest
{

struct CompareOptions
{
    /// The times to compare at, in seconds.
    std::vector<double> times = { 0.0 };
    /// The name a location of the first scene has in the second.
    std::function<std::string( const std::string & )> rename;
    bool bounds = true;
    /// Compares the objects at a location; by default `isEqualTo`. Returns
    /// an empty text when they match, else what differs.
    std::function<std::string( const Tamrel::Object &, const Tamrel::Object & )> objects;
};

/// Walks both scenes together and lists every difference: child names,
/// transforms, bounds, attributes, the locations' own tags (without the
/// "ObjectType:" tags scene caches add) and objects, at each time.
std::vector<std::string> compareScenes( const TamrelScene::SceneInterface &a, const TamrelScene::SceneInterface &b,
                                        const CompareOptions &options );

/// Compares two objects as the host reads them, for `CompareOptions::objects`:
/// cameras by every value their accessors give and by the parameters both
/// hold (a format may store the defaults another leaves out), primitives
/// by `isEqualTo` once the indices that pick each value in order, where the
/// first had none, are taken off the second, any other object by
/// `isEqualTo`. Returns an empty text when they match.
std::string compareAsRead( const Tamrel::Object &a, const Tamrel::Object &b );

/// Opens both files through the host's scene registry and compares them.
std::vector<std::string> compareFiles( const std::string &a, const std::string &b, const CompareOptions &options );

} // namespace ToolTest

#endif // TAMRELUSD_TESTS_TOOL_SCENECOMPARE_H
