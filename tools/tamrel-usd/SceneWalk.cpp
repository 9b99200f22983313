/*
 * Walks a scene depth first, keeping its place in a stack of levels. Entering a location pushes a
 * level with its child names, if the callback descends; the loop then opens the top level's next
 * child, or leaves and pops the level once none remain. The path grows and shrinks with the stack,
 * so an error can name its location.
 */
#include "SceneWalk.h"

#include "ResourceLimits.h"

#include <new>
#include <vector>

using namespace TamrelUSDTool;

namespace
{

struct Level
{
    TamrelScene::ConstSceneInterfacePtr location;
    TamrelScene::SceneInterface::NameList children;
    std::size_t next = 0;
};

} // namespace

void SceneWalk::walk( const TamrelScene::SceneInterface &start, const EnterFn &enter, const LeaveFn &leave )
{
    Path path;
    std::vector<Level> stack;
    // The start is borrowed; deeper levels are held here until left.
    auto visit = [&]( const TamrelScene::SceneInterface &location, TamrelScene::ConstSceneInterfacePtr held )
    {
        Level level;
        level.location = std::move( held );
        if( enter( location, path, stack.size() ) == Descend::Yes )
        {
            location.childNames( level.children );
        }
        stack.push_back( std::move( level ) );
    };
    try
    {
        visit( start, nullptr );
        while( !stack.empty() )
        {
            Level &top = stack.back();
            const TamrelScene::SceneInterface &location = top.location ? *top.location : start;
            if( top.next < top.children.size() )
            {
                // `next` moves on before the visit, since the push there may reallocate the stack
                // and leave `top` dangling.
                const TamrelScene::SceneInterface::Name name = top.children[top.next++];
                // Pushed before the child is opened, so that a failure to open it carries the
                // child's own path.
                path.push_back( name );
                TamrelScene::ConstSceneInterfacePtr child = location.child( name );
                visit( *child, child );
                continue;
            }
            if( leave )
            {
                leave( location, path, stack.size() - 1 );
            }
            stack.pop_back();
            if( !stack.empty() )
            {
                // The start has no name in `path`, so its level pops none.
                path.pop_back();
            }
        }
    }
    catch( const LocationError & )
    {
        // Keeps the path already attached; the last handler would replace it.
        throw;
    }
    catch( const std::bad_alloc & )
    {
        throw LocationError( path, ResourceLimits::outOfMemoryText() );
    }
    catch( const std::exception &e )
    {
        throw LocationError( path, e.what() );
    }
}
