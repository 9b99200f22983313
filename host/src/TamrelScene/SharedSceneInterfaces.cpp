#include "TamrelScene/SharedSceneInterfaces.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace TamrelScene
{

namespace
{

// One per file name. The entry's own lock is held while the file opens, so
// that other files can be fetched meanwhile and a second request for the
// same file waits instead of opening it again.
struct Entry
{
    std::mutex mutex;
    ConstSceneInterfacePtr scene;
};

struct Cache
{
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Entry>> entries;
};

Cache &cache()
{
    static Cache g_cache;
    return g_cache;
}

} // namespace

namespace SharedSceneInterfaces
{

ConstSceneInterfacePtr get( const std::string &fileName )
{
    Cache &c = cache();
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard<std::mutex> lock( c.mutex );
        std::shared_ptr<Entry> &e = c.entries[fileName];
        if( !e )
        {
            e = std::make_shared<Entry>();
        }
        entry = e;
    }

    std::lock_guard<std::mutex> lock( entry->mutex );
    if( !entry->scene )
    {
        entry->scene = SceneInterface::create( fileName, Tamrel::IndexedIO::Read );
    }
    return entry->scene;
}

void erase( const std::string &fileName )
{
    Cache &c = cache();
    std::lock_guard<std::mutex> lock( c.mutex );
    c.entries.erase( fileName );
}

void clear()
{
    Cache &c = cache();
    std::map<std::string, std::shared_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock( c.mutex );
        entries.swap( c.entries );
    }
    // The scenes are released here, outside the lock.
}

std::size_t numScenes()
{
    Cache &c = cache();
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard<std::mutex> lock( c.mutex );
        for( const auto &e : c.entries )
        {
            entries.push_back( e.second );
        }
    }
    // Counted without the cache's lock, which a file being opened may need.
    std::size_t n = 0;
    for( const auto &e : entries )
    {
        // An entry whose file failed to open holds no scene.
        std::lock_guard<std::mutex> lock( e->mutex );
        n += e->scene ? 1 : 0;
    }
    return n;
}

} // namespace SharedSceneInterfaces

} // namespace TamrelScene
